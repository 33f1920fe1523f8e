#pragma once
// A one-shot command's signed request to one of orvak's own services (the dispatcher's slot
// endpoints and /broadcast).

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::trust {

/// POSTs the JSON `body` to `url` with Content-Type application/json within
/// net::callLimit(net::kDefaultCallLimit), signed with the command's wakeup key when one is
/// configured (commandKey). Any status is a response, except a refusal of the signature
/// (signatureRefusal's message for `receiver` and `whose` key); a transport failure is returned
/// with the HTTP client's text and kind, after "<transportContext>: " unless that is empty; a
/// malformed key setting fails with its own message.
Result<net::HttpResponse> postSigned(const std::string& url, std::string body,
                                     std::string_view receiver, std::string_view whose,
                                     std::string_view transportContext = {});

}  // namespace orvak::trust
