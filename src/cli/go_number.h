#pragma once
// Number and boolean parsing with Go's strconv rules and error texts, as flag values need them.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace orvak::cli {

/// Parses an integer like strconv.ParseInt(text, 0, bits): optional sign, then decimal, 0x hex,
/// 0o / leading-0 octal or 0b binary digits, '_' between digits when a base prefix is used.
/// Errors: `strconv.ParseInt: parsing "abc": invalid syntax` / `...: value out of range`.
Result<std::int64_t> parseGoInt(std::string_view text, int bits);

/// Parses a boolean like strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> parseGoBool(std::string_view text);

}  // namespace orvak::cli
