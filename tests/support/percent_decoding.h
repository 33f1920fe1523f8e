#pragma once
// Percent-decoding of the paths and query components the fakes receive.

#include <string>
#include <string_view>

namespace orvak::testing {

/// `text` with every %XX escape decoded; an incomplete or invalid escape is kept as it stands.
/// With `plusIsSpace` (a query component), '+' reads as a blank, while "%2B" stays a plus.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace orvak::testing
