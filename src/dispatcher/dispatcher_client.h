#pragma once
// The one-shot commands' requests to a running dispatcher (`dispatcher broadcast`, `dispatcher
// free`).

#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::dispatcher {

/// POSTs the JSON `body` to `url` within net::callLimit(net::kDefaultCallLimit), signed with the
/// wakeup key when one is configured. Fails with "posting to dispatcher: {}" when no answer
/// arrives, with the refusal of the signature when the dispatcher refused it, or with a malformed
/// key setting's message; any other answer is returned.
Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body);

}  // namespace orvak::dispatcher
