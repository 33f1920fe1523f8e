#pragma once
// The one-shot commands' requests to a running dispatcher (`dispatcher broadcast`, `dispatcher
// free`).

#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "net/http_client.h"
#include "shell/setting_hint.h"
#include "trust/key_settings.h"

namespace orvak::dispatcher {

/// The dispatcher that the one-shot commands' --url names.
inline constexpr shell::Setting kDispatcherUrlSetting{"dispatcher", "--url", "",
                                                      "is the dispatcher running?"};

/// The value of --url, refused up front when it has no scheme (shell::checkServiceUrl).
Result<std::string> dispatcherUrl(const cli::Command& command);

/// `error` of a call to the dispatcher named by --url, with the hint of kDispatcherUrlSetting.
Error dispatcherCallError(const cli::Command& command, Error error);

/// POSTs the JSON `body` to `url` within net::callLimit(net::kDefaultCallLimit), signed with `key`
/// when it holds one. Fails with "posting to dispatcher: {}" when no answer
/// arrives, with the refusal of the signature when the dispatcher refused it, or with a malformed
/// key setting's message; any other answer is returned.
Result<net::HttpResponse> postToLocalDispatcher(const std::string& url, std::string body,
                                                trust::CommandKey key);

}  // namespace orvak::dispatcher
