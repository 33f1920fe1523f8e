#pragma once
// Unicode upper case, for the display names of chat accounts.

#include <string>
#include <string_view>

namespace orvak::provision {

/// The simple (one-to-one) upper-case mapping of `rune` from the Unicode 14 character data; a rune
/// without one is returned unchanged (ß stays ß, ᾳ becomes ᾼ).
char32_t upperRune(char32_t rune) noexcept;

/// `text` with every character replaced by upperRune of it; a byte that is not valid UTF-8
/// becomes U+FFFD.
std::string toUpper(std::string_view text);

}  // namespace orvak::provision
