#pragma once
// Reading what the user hands a forge command: positive numbers and standard input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::forgejo {

/// A decimal integer (optional leading '+' or '-', digits only, within 64 bits) greater than
/// zero; nothing otherwise.
std::optional<std::int64_t> parsePositive(std::string_view text);

/// All of standard input, unchanged. Fails with the read error ("read /dev/stdin: ...").
Result<std::string> readStdin();

}  // namespace orvak::forgejo
