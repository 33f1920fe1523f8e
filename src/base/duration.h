#pragma once
// Durations as people write them on a command line: "30s", "10m", "8h", "1h30m", "500ms".

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak {

/// Reads a duration written as one or more decimal numbers, each with a unit ("ns", "us", "ms",
/// "s", "m", "h"), such as "1h30m" or "1.5s"; "0" alone is zero. Fails with "invalid duration
/// {}" (the text quoted) for anything else, a negative sign included, or a value beyond about 290
/// years.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

/// The shortest form of `d` in the units parseDuration reads, largest first and without zero
/// parts: "8h", "1h30m", "45s", "1m0.5s" is written "1m500ms", "0s" for zero.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace orvak
