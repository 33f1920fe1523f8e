#include "dispatcher/dispatcher_client.h"

#include "net/rest_client.h"
#include "trust/key_settings.h"
#include "trust/request_signature.h"

namespace orvak::dispatcher {

Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body) {
    const auto key = trust::commandKey();
    if (!key) {
        return fail(key.error());
    }
    net::HttpRequest request{"POST",          url, {{"Content-Type", "application/json"}},
                             std::move(body), {},  {}};
    trust::signRequest(*key ? &**key : nullptr, request);
    auto response = net::HttpClient(net::callLimit(net::kDefaultCallLimit)).send(request);
    if (!response) {
        return fail(response.error().wrap("posting to dispatcher: {}"));
    }
    if (auto refused =
            trust::signatureRefusal(*response, "dispatcher", "this host's", key->has_value())) {
        return fail(std::move(*refused));
    }
    return response;
}

}  // namespace orvak::dispatcher
