#pragma once
// An owned file descriptor, closed when it goes out of scope.

#include <utility>

#include "base/result.h"

namespace orvak::sys {

/// Sole owner of one file descriptor (or none, -1); closes it on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    /// The descriptor, or -1 when empty.
    int get() const noexcept { return fd_; }
    /// Whether a descriptor is held.
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Closes the held descriptor (if any) and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    /// Gives up ownership without closing and returns the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

/// Both ends of a pipe.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

/// A new pipe whose ends are close-on-exec (atomically where the platform allows), so that programs
/// spawned concurrently by other threads do not inherit them.
Result<Pipe> makePipe();

/// Marks a descriptor non-blocking.
Result<void> setNonBlocking(int fd);

}  // namespace orvak::sys
