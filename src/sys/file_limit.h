#pragma once
// The process's limit on open file descriptors, which bounds how many connections a service holds.

#include <cstdint>

namespace orvak::sys {

/// Raises the soft RLIMIT_NOFILE to the hard limit (when it is lower) and returns the soft limit in
/// force afterwards; an unlimited limit reads as UINT64_MAX. When the limit cannot be read or
/// raised, the current soft limit is returned (1024 when even that cannot be read).
std::uint64_t raiseOpenFileLimit();

}  // namespace orvak::sys
