#pragma once
// Tokens from the configuration of the `tea` Forgejo client (read only).

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::shell {

/// One login of a tea configuration: the forge URL and its access token.
struct TeaLogin {
    std::string url;
    std::string token;
};

/// The tea configuration files consulted, in order, under the home directory `home`:
/// .config/tea/config.yml, then Library/Application Support/tea/config.yml.
std::vector<std::string> teaConfigPaths(const std::string& home);

/// The `logins` of a tea configuration in file order (other keys ignored; null values read as
/// empty text). Fails when the text is not YAML or a value has the wrong shape.
Result<std::vector<TeaLogin>> parseTeaConfig(std::string_view text);

/// The token of the first login, across both files in order, whose URL's host name (without port
/// and IPv6 brackets) equals `host` exactly; the search stops at that login even when its token is
/// empty. Unreadable or malformed files and unparsable URLs are skipped. "" when nothing matches or
/// there is no home directory.
std::string tokenFromTeaConfig(std::string_view host);

}  // namespace orvak::shell
