#pragma once
// Percent-encoding of URL parts, byte-compatible with Go's net/url.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvak::net {

/// Escapes text for a query key or value: A-Z a-z 0-9 - _ . ~ stay, space becomes '+', every other
/// byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view text);

/// Escapes text for one path segment: letters, digits and - _ . ~ : @ & = + $ stay, every other
/// byte (including '/', '!', '?' and space) becomes %XX.
std::string pathSegmentEscape(std::string_view text);

/// Builds "k1=v1&k2=v2" with keys and values query-escaped, sorted by key (byte order); pairs with
/// the same key keep their given order. Empty input gives "".
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orvak::net
