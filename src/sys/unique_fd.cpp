#include "sys/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/os_error.h"

namespace orvak::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // The descriptor is gone even when close reports an error; never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

Result<Pipe> makePipe() {
    int fds[2];
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail("pipe: {}", errnoText(errno));
    }
#else
    // No pipe2 (macOS): set the flag right after creation. Our own spawns close every descriptor
    // not named in their file actions (POSIX_SPAWN_CLOEXEC_DEFAULT), which covers the short window.
    if (::pipe(fds) != 0) {
        return fail("pipe: {}", errnoText(errno));
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail("fcntl: {}", errnoText(errno));
    }
    return ok();
}

}  // namespace orvak::sys
