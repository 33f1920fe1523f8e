#pragma once
// The check of a flag that names a service by URL (--url, --relay, --dispatcher-url,
// --forgejo-url): a value without a scheme is refused before any call, with the URL meant.

#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// Passes a value that starts with "http://" or "https://" (any case), and "" (left to the
/// command). Otherwise fails with "invalid --<flag> "<value>": a URL starts with http:// or
/// https://", followed by " (did you mean "http://<value>"?)" when the value holds no "://".
Result<void> checkServiceUrl(std::string_view flag, std::string_view value);

}  // namespace orvak::shell
