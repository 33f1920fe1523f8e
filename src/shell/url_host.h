#pragma once
// The host name of a URL as written in a configuration file, with the parsing rules of the
// tools that write such files.

#include <optional>
#include <string>
#include <string_view>

namespace orvak::shell {

/// The host name of `url` without port and without the brackets of an IPv6 literal, percent-escapes
/// decoded; "" when the URL has no authority part ("forgejo.example.com" alone is a path). Nothing
/// when the URL is malformed: control characters, a missing scheme before ':', a colon in a first
/// path segment, an invalid port, invalid user information, host characters or percent-escapes.
std::optional<std::string> urlHostname(std::string_view url);

}  // namespace orvak::shell
