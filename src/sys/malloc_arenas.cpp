/*
 * Its one mallopt call, capping malloc at a single arena, is compiled in where __GLIBC__ is
 * defined.
 */
#include "sys/malloc_arenas.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvak::sys {

void shareOneMallocArena() {
#if defined(__GLIBC__)
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace orvak::sys
