#pragma once
// Random bytes from the operating system's cryptographically secure generator.

#include <cstddef>
#include <span>

#include "base/result.h"

namespace orvak::sys {

/// Fills `out` with random bytes from the kernel's CSPRNG (getrandom on Linux, arc4random_buf on
/// macOS). Fails only when the kernel refuses (e.g. "getrandom: function not implemented").
Result<void> secureRandomBytes(std::span<unsigned char> out);

}  // namespace orvak::sys
