/*
 * Lifts the soft descriptor limit to the hard one and reports the outcome as a plain count.
 */
#include "sys/file_limit.h"

#include <sys/resource.h>

#include <limits>

namespace orvak::sys {
namespace {

std::uint64_t asCount(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        // Going up to the hard limit needs no privilege: soft 1024 with hard 4096 becomes 4096. If
        // setrlimit refuses, the unchanged soft value is returned below.
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return asCount(raised.rlim_cur);
        }
    }
    return asCount(limit.rlim_cur);
}

}  // namespace orvak::sys
