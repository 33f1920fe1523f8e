/*
 * Carries output lines to descriptors and keeps standard output attached to the right log file.
 * StdoutRedirect puts an opened file behind descriptor 1, and LogFollower later swaps a newer file
 * in behind the same number, so writers go on using one descriptor throughout. Both the follower's
 * reopening and a first opening can go through openLogFile and its checks.
 */
#include "agent/wakeup_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "sys/os_error.h"
#include "sys/private_file.h"

namespace orvak::agent {

Result<void> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A short write only shortens the view: if 4 of 10 bytes are accepted, the next call
        // offers the remaining 6.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("write: {}", sys::errnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

Result<void> appendWhole(int fd, std::string_view data, bool sync) {
    struct stat before {};
    // The size has to be read before writing, as it is the point to cut back to. With 100 bytes in
    // the file and 30 of 50 new ones written when the disk fills, ftruncate returns it to 100.
    const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    auto written = writeAll(fd, data);
    if (written && sync && regular && ::fdatasync(fd) != 0) {
        written = fail("sync: {}", sys::errnoText(errno));
    }
    if (!written && regular && ::ftruncate(fd, before.st_size) != 0) {
        return fail("{}; cutting the file back: {}", written.error().message(),
                    sys::errnoText(errno));
    }
    return written;
}

Result<sys::UniqueFd> openLogFile(const std::string& path) {
    sys::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(sys::pathError("open", path, errno));
    }
    struct stat info {};
    // Asks the descriptor rather than the path, so the checks concern the very file that was
    // opened even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        return fail(sys::pathError("stat", path, errno));
    }
    // A terminal or a pipe named as the log is written to as it is.
    if (S_ISREG(info.st_mode)) {
        auto checked = sys::checkPrivateFile(path, info, sys::PrivateFileAccess::OthersMayRead);
        if (!checked) return fail(checked.error());
    }
    return fd;
}

LogFollower::LogFollower(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    struct stat held {};
    if (::fstat(fd_, &held) == 0) {
        device_ = held.st_dev;
        inode_ = held.st_ino;
    }
}

bool LogFollower::holdsFileAtPath() const {
    struct stat named {};
    // lstat looks at a symbolic link itself, so a link put at the path counts as another file and
    // leads to a reopen, which openLogFile refuses.
    return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == device_.load() &&
           named.st_ino == inode_.load();
}

Result<void> LogFollower::refresh() {
    if (holdsFileAtPath()) {
        return ok();
    }
    std::lock_guard lock(reopenMu_);
    // Another thread may have reopened it meanwhile.
    if (holdsFileAtPath()) {
        return ok();
    }
    return reopenLocked();
}

Result<void> LogFollower::reopen() {
    std::lock_guard lock(reopenMu_);
    return reopenLocked();
}

Result<void> LogFollower::reopenLocked() {
    auto reopened = openLogFile(path_);
    if (!reopened) {
        return fail(reopened.error());
    }
    struct stat opened {};
    if (::fstat(reopened->get(), &opened) != 0) {
        return fail(sys::pathError("stat", path_, errno));
    }
    // dup2 closes the old file and installs the new one under the same number in one step. Every
    // earlier failure returns before this, leaving fd_ as it was.
    if (::dup2(reopened->get(), fd_) < 0) {
        return fail("reopening {}: {}", path_, sys::errnoText(errno));
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    return ok();
}

StdoutRedirect::StdoutRedirect(sys::UniqueFd saved) : saved_(std::move(saved)) {}

StdoutRedirect::StdoutRedirect(StdoutRedirect&& other) noexcept
    : saved_(std::move(other.saved_)), active_(std::exchange(other.active_, false)) {}

Result<StdoutRedirect> StdoutRedirect::to(sys::UniqueFd file) {
    // Text still buffered belongs to the old output, so both buffers are emptied before the
    // descriptor changes.
    std::cout.flush();
    std::fflush(stdout);
    // The lower limit of 3 keeps the copy off the standard descriptors. EBADF means standard
    // output was closed to begin with; saved then stays empty and the destructor closes descriptor
    // 1 again.
    sys::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved && errno != EBADF) {
        return fail("saving standard output: {}", sys::errnoText(errno));
    }
    if (::dup2(file.get(), STDOUT_FILENO) < 0) {
        return fail("redirecting standard output: {}", sys::errnoText(errno));
    }
    return StdoutRedirect(std::move(saved));
}

StdoutRedirect::~StdoutRedirect() {
    if (!active_) {
        return;
    }
    std::cout.flush();
    std::fflush(stdout);
    if (saved_) {
        ::dup2(saved_.get(), STDOUT_FILENO);
    } else {
        ::close(STDOUT_FILENO);
    }
}

void StatusOutput::line(std::string_view text) {
    std::string whole(text);
    // Joining text and newline first lets the stream receive the line in one insertion.
    whole.push_back('\n');
    std::lock_guard lock(mu_);
    stream_ << whole;
    stream_.flush();
}

}  // namespace orvak::agent
