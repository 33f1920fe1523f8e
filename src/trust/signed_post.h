#pragma once
// A one-shot command's signed request to one of orvak's own services (the dispatcher's slot
// endpoints and /broadcast, a listener's /pending).

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "trust/key_settings.h"

namespace orvak::trust {

/// POSTs the JSON `body` to `url` with Content-Type application/json within
/// net::callLimit(net::kDefaultCallLimit), signed with `key` when it holds one (slotCommandKey,
/// dispatcherCommandKey). Any status is a response, except a refusal of the signature
/// (signatureRefusal's message for `receiver` and `whose` key); a transport failure is returned
/// with the HTTP client's text and kind, after "<transportContext>: " unless that is empty; a
/// malformed key setting fails with its own message.
Result<net::HttpResponse> postSigned(const std::string& url, std::string body, CommandKey key,
                                     std::string_view receiver, std::string_view whose,
                                     std::string_view transportContext = {});

/// GETs `url` as postSigned POSTs, without a body and without a transport context.
Result<net::HttpResponse> getSigned(const std::string& url, CommandKey key,
                                    std::string_view receiver, std::string_view whose);

}  // namespace orvak::trust
