#pragma once
// Text helpers with Go's semantics: %q quoting, Unicode-aware white-space trimming, padding by
// runes, ASCII case folding, and the UTF-8 decoding they share.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvak {

/// The rune reported for a byte that does not start a valid UTF-8 sequence (U+FFFD).
inline constexpr char32_t kRuneError = 0xFFFD;

/// One decoded rune and the number of bytes it took. An invalid or truncated sequence decodes as
/// {kRuneError, 1} (so every bad byte is reported on its own); an empty input gives {kRuneError,
/// 0}.
struct DecodedRune {
    char32_t rune;
    std::size_t size;
};

/// Decodes the first UTF-8 rune of `s` (surrogates and overlong forms are invalid, as in Go).
DecodedRune decodeRune(std::string_view s) noexcept;

/// Appends the UTF-8 encoding of `rune` (an invalid rune is written as U+FFFD).
void appendRune(std::string& out, char32_t rune);

/// Whether `rune` is printable in Go's sense: a letter, mark, number, punctuation or symbol, or
/// U+0020. A compact table: exact for Latin-1, common control/format/space/private-use/unassigned
/// ranges above it are excluded.
bool isPrintRune(char32_t rune) noexcept;

/// Whether `rune` is white space in Go's sense (ASCII blanks, U+0085, U+00A0 and the Unicode
/// space separators).
bool isSpaceRune(char32_t rune) noexcept;

/// `s` in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v, \xNN for control bytes
/// and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable runes.
std::string quote(std::string_view s);

/// The number of runes (code points) in `s`; a byte that is not valid UTF-8 counts as one.
std::size_t runeCount(std::string_view s) noexcept;

/// `s` followed by blanks up to `width` runes, as Go's "%-*s" pads (a longer `s` is left whole).
std::string padRight(std::string_view s, std::size_t width);

/// `s` without leading and trailing white space (Go's strings.TrimSpace).
std::string trimSpace(std::string_view s);

/// `s` with the ASCII letters A–Z lowered; other bytes unchanged.
std::string toLowerAscii(std::string_view s);

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

/// Whether `s` begins with `prefix`.
inline bool hasPrefix(std::string_view s, std::string_view prefix) noexcept {
    return s.substr(0, prefix.size()) == prefix;
}

/// Whether `s` ends with `suffix`.
inline bool hasSuffix(std::string_view s, std::string_view suffix) noexcept {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace orvak
