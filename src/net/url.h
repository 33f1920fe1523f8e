#pragma once
// Percent-encoding of URL parts, byte-compatible with Go's net/url.

#include <cstddef>
#include <optional>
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

/// The value of the first pair of `query` (the text after "?") whose key is `key` as written,
/// unescaped as
/// queryEscape escapes it ('+' is a space); nullopt when no pair has that key or its value has a
/// malformed %-escape.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

/// How many pairs of `query` have the key `key` (compared as written, like queryValue).
std::size_t queryCount(std::string_view query, std::string_view key);

/// Where the user information of "scheme://USER:PASSWORD@host/..." lies in `url`: the offsets of
/// its first byte and of the '@' after it. nullopt when the URL has no "://" or no user
/// information.
struct UserInfoSpan {
    std::size_t begin;
    std::size_t end;
};
std::optional<UserInfoSpan> userInfoSpan(std::string_view url);

}  // namespace orvak::net
