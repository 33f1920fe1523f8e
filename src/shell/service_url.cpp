/*
 * Tests a flag's value for an http or https prefix and words the error for a value that has
 * neither.
 */
#include "shell/service_url.h"

#include <string>

#include "base/text.h"

namespace orvak::shell {

Result<void> checkServiceUrl(std::string_view flag, std::string_view value) {
    const std::string lowered = toLowerAscii(value);
    if (value.empty() || hasPrefix(lowered, "http://") || hasPrefix(lowered, "https://")) {
        return ok();
    }
    const std::string meant =
        value.find("://") == std::string_view::npos
            ? fmt::format(" (did you mean {}?)", quote("http://" + std::string(value)))
            : std::string();
    return fail("invalid --{} {}: a URL starts with http:// or https://{}", flag, quote(value),
                meant);
}

}  // namespace orvak::shell
