#pragma once
// Loopback ports for tests that start programs which bind a port of their own choosing.

#include <cstdint>

namespace orvak::testing {

/// A port on 127.0.0.1 that nobody listens on right now: bound to port 0, read back, released.
/// Throws std::runtime_error when no socket can be bound.
std::uint16_t freePort();

}  // namespace orvak::testing
