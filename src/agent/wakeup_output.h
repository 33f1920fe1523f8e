#pragma once
// Where the wakeup listener's output goes: WAKEUP lines written with one write(2) each, the log
// file that becomes standard output, and status lines on standard error.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace orvak::agent {

/// Writes all of `data` to `fd`: one write(2) unless the system accepts only part of it (then the
/// rest follows); interrupted calls are repeated.
Result<void> writeAll(int fd, std::string_view data);

/// Appends `data` to `fd` with writeAll, all of it or nothing: when `fd` is a regular file and the
/// write fails part-way (a full disk, a file size limit), the file is cut back to the size it had
/// before, so that no partial line stays behind. With `sync` a regular file is synced
/// (fdatasync) before success is reported, and cut back too when that fails; a pipe or terminal
/// is taken as written. Errors read like "write: no space left on device".
Result<void> appendWhole(int fd, std::string_view data, bool sync);

/// Opens the log file for appending, creating it with mode 0600 when missing and never truncating
/// it. A symbolic link is not followed and an existing regular file owned by another user or
/// writable by group or others is refused, since the file lives in a shared directory and
/// receives tokens. Errors read like "open /tmp/x.log: too many levels of symbolic links".
Result<sys::UniqueFd> openLogFile(const std::string& path);

/// Keeps a descriptor pointing at the file now found at a log path: when the file there was
/// removed or replaced (another device or inode than the one held), the path is opened again with
/// openLogFile (same safety checks) and the new file takes over the descriptor number, so that a
/// rotated or deleted log does not swallow later lines.
///
/// The check runs before every WAKEUP line, so it is one lstat(2) against the identity recorded at
/// the last (re)open, taken without a lock; the lock is taken only to reopen.
class LogFollower {
public:
    /// Follows `path` for descriptor `fd` (standard output in the command), which holds the file
    /// opened from it.
    LogFollower(std::string path, int fd);

    /// Reopens when the file at the path is no longer the one held; an error when the path could
    /// not be opened again (the old file stays in use then).
    Result<void> refresh();

    /// Opens the path again now, whatever is found there (asked for with SIGHUP); an error as for
    /// refresh.
    Result<void> reopen();

private:
    bool holdsFileAtPath() const;
    Result<void> reopenLocked();

    std::mutex reopenMu_;
    const std::string path_;
    const int fd_;
    // The device and inode of the file held, written under reopenMu_ after the descriptor was
    // switched. Read without the lock: a pair torn by a concurrent reopen only sends the reader to
    // the locked check.
    std::atomic<std::uint64_t> device_{0};
    std::atomic<std::uint64_t> inode_{0};
};

/// Makes a file the process's standard output while alive and puts the previous one back when
/// destroyed. Standard output is the only descriptor of the file kept, so that a LogFollower that
/// replaces it releases the old file (and, once removed, its space).
class StdoutRedirect {
public:
    /// Redirects standard output to `file` (closed once standard output holds it).
    static Result<StdoutRedirect> to(sys::UniqueFd file);

    StdoutRedirect(StdoutRedirect&& other) noexcept;
    StdoutRedirect& operator=(StdoutRedirect&&) = delete;
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;
    ~StdoutRedirect();

private:
    explicit StdoutRedirect(sys::UniqueFd saved);

    sys::UniqueFd saved_;  // the previous standard output; empty when there was none
    bool active_ = true;   // false once moved from
};

/// Status lines from several threads to one stream, a whole line at a time.
class StatusOutput {
public:
    /// Writes to `stream`, which must outlive the object.
    explicit StatusOutput(std::ostream& stream) : stream_(stream) {}

    /// Writes `text` and a newline, then flushes.
    void line(std::string_view text);

private:
    std::mutex mu_;
    std::ostream& stream_;
};

}  // namespace orvak::agent
