#include "dispatcher/dispatcher_client.h"

#include <utility>

#include "trust/signed_post.h"

namespace orvak::dispatcher {

Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body,
                                                trust::CommandKey key) {
    return trust::postSigned(url, std::move(body), std::move(key), "dispatcher", "this host's",
                             "posting to dispatcher");
}

}  // namespace orvak::dispatcher
