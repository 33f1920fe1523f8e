#pragma once
// An HTTP client for one thread that keeps the connections it opens for its later calls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "net/http_client.h"

namespace orvak::net {

namespace detail {
struct KeptConnections;
}

/// Calls as HttpClient makes them (time limit per call, trust, proxies, redirects, error texts),
/// except that the connections a call opens stay open for the session's later calls, at most
/// `keep` of them (the least recently used is closed beyond that): repeated calls to one host and
/// port skip the connection set-up. A kept connection the peer has closed meanwhile is replaced
/// by a new one. `stop`, when given, cancels the calls as HttpClient's does and must outlive the
/// session. For one thread at a time; a service keeps one per worker thread.
class HttpSession {
public:
    HttpSession(std::chrono::milliseconds timeout, std::size_t keep,
                const StopSignal* stop = nullptr);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    /// Sends the request and returns the final response, or a transport error.
    Result<HttpResponse> send(const HttpRequest& request);
    /// POST with the given body (no Content-Type unless given in `headers`).
    Result<HttpResponse> post(std::string url, std::string body, HttpHeaders headers = {});

private:
    HttpClient client_;
    std::unique_ptr<detail::KeptConnections> kept_;
};

}  // namespace orvak::net
