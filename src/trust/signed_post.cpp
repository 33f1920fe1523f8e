/*
 * Sends a one-shot command's GET or POST and sorts the outcome into a response or an error. Both
 * entry points build the request and hand it to sendSigned, which checks the key setting, signs,
 * sends, and then looks for a signature refusal in the answer.
 */
#include "trust/signed_post.h"

#include <utility>

#include <fmt/format.h>

#include "net/rest_client.h"
#include "trust/key_settings.h"
#include "trust/request_signature.h"

namespace orvak::trust {

namespace {

Result<net::HttpResponse> sendSigned(net::HttpRequest request, CommandKey key,
                                     std::string_view receiver, std::string_view whose,
                                     std::string_view transportContext) {
    // A key setting that failed to load stops the command before anything is sent; an absent key
    // is no error and goes on unsigned.
    if (!key) {
        return fail(key.error());
    }
    signRequest(*key ? &**key : nullptr, request);
    auto response = net::HttpClient(net::callLimit(net::kDefaultCallLimit)).send(request);
    if (!response) {
        if (transportContext.empty()) return response;
        // Only the text gains the context; the kind is carried over so callers can still branch on
        // it.
        return fail(Error(fmt::format("{}: {}", transportContext, response.error().message()),
                          response.error().kind()));
    }
    // The last argument tells the refusal check whether a key was there to sign with.
    if (auto refused = signatureRefusal(*response, receiver, whose, key->has_value())) {
        return fail(std::move(*refused));
    }
    return response;
}

}  // namespace

Result<net::HttpResponse> getSigned(const std::string& url, CommandKey key,
                                    std::string_view receiver, std::string_view whose) {
    return sendSigned(net::HttpRequest{"GET", url, {}, {}, {}, {}}, std::move(key), receiver, whose,
                      {});
}

Result<net::HttpResponse> postSigned(const std::string& url, std::string body, CommandKey key,
                                     std::string_view receiver, std::string_view whose,
                                     std::string_view transportContext) {
    return sendSigned(
        net::HttpRequest{
            "POST", url, {{"Content-Type", "application/json"}}, std::move(body), {}, {}},
        std::move(key), receiver, whose, transportContext);
}

}  // namespace orvak::trust
