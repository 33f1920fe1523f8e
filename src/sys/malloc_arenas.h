#pragma once
// How the C library's allocator spreads the threads of a long-running service over its arenas.

namespace orvak::sys {

/// Makes the threads that start allocating from now on share one allocator arena (glibc; nothing
/// elsewhere). A service's threads live long and pass memory between each other (one allocates
/// what another frees): with an arena per thread, each arena keeps its own high-water mark of
/// freed memory, and the resident size grows with the number of threads that ever held a peak.
void shareOneMallocArena();

}  // namespace orvak::sys
