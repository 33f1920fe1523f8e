#pragma once
// The one-shot commands' requests to a running dispatcher (`dispatcher broadcast`, `dispatcher
// free`).

#include <string>

#include "base/result.h"
#include "net/http_client.h"
#include "trust/key_settings.h"

namespace orvak::dispatcher {

/// POSTs the JSON `body` to `url` within net::callLimit(net::kDefaultCallLimit), signed with `key`
/// when it holds one. Fails with "posting to dispatcher: {}" when no answer
/// arrives, with the refusal of the signature when the dispatcher refused it, or with a malformed
/// key setting's message; any other answer is returned.
Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body,
                                                trust::CommandKey key);

}  // namespace orvak::dispatcher
