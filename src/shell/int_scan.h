#pragma once
// Reading an integer at the start of a text typed by a person or taken from a directory name:
// leading blanks are skipped, an optional sign is accepted and whatever follows the number is
// ignored.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvak::shell {

/// The forms of number that scanInteger accepts.
enum class IntegerSyntax {
    /// Decimal digits only. A line break among the leading blanks ends the scan without a number.
    Decimal,
    /// Decimal, or with the prefixes 0x, 0o, 0b (either letter case) for bases 16, 8 and 2, a
    /// leading 0 alone meaning base 8; underscores may separate digits. Line breaks count as
    /// blanks.
    Prefixed,
};

/// The integer at the start of `text` (after blanks, Unicode white space included). Nothing when
/// no digits follow, when the digits are malformed (a misplaced underscore, a prefix without
/// digits) or when the value does not fit in 64 bits.
std::optional<std::int64_t> scanInteger(std::string_view text, IntegerSyntax syntax);

}  // namespace orvak::shell
