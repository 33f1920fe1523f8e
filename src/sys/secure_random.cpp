/*
 * Fills a caller's buffer with random bytes from the system generator, looping on Linux until the
 * buffer is full.
 */
#include "sys/secure_random.h"

#include <cerrno>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

#include "sys/os_error.h"

namespace orvak::sys {

Result<void> secureRandomBytes(std::span<unsigned char> out) {
#if defined(__APPLE__)
    arc4random_buf(out.data(), out.size());
    return ok();
#else
    std::size_t filled = 0;
    // One call may deliver fewer bytes than asked, so each round requests the rest; an empty span
    // makes no call. On failure the bytes already filled stay in `out`.
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("getrandom: {}", errnoText(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return ok();
#endif
}

}  // namespace orvak::sys
