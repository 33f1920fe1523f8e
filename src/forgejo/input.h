#pragma once
// The positive numbers the forge commands take as arguments.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvak::forgejo {

/// A decimal integer (optional leading '+' or '-', digits only, within 64 bits) greater than
/// zero; nothing otherwise.
std::optional<std::int64_t> parsePositive(std::string_view text);

}  // namespace orvak::forgejo
