/*
 * Sends requests through one HTTP client, lending it a store of kept connections that the session
 * owns until it is destroyed.
 */
#include "net/http_session.h"

#include <utility>

#include "net/http_client_internal.h"

namespace orvak::net {

HttpSession::HttpSession(std::chrono::milliseconds timeout, std::size_t keep,
                         const StopSignal* stop)
    : client_(timeout, stop), kept_(std::make_unique<detail::KeptConnections>(keep)) {}

// Defined here because deleting the unique_ptr's target needs the complete KeptConnections type,
// which the header only forward-declares.
HttpSession::~HttpSession() = default;

Result<HttpResponse> HttpSession::send(const HttpRequest& request) {
    return client_.sendKeeping(request, kept_.get());
}

Result<HttpResponse> HttpSession::post(std::string url, std::string body, HttpHeaders headers) {
    return send({"POST", std::move(url), std::move(headers), std::move(body), {}, {}});
}

}  // namespace orvak::net
