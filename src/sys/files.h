#pragma once
// Files and directories: whole-file reads, directory creation, modes and advisory locks (atomic
// replacement is in atomic_file.h). Errors read like Go's *PathError ("open /x/y: no such file or
// directory").

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace orvak::sys {

/// The whole content of a file.
Result<std::string> readFile(const std::string& path);

/// A file opened for reading; fails with "open <path>: <reason>", of kind NotFound when the file
/// does not exist.
Result<UniqueFd> openForReading(const std::string& path);

/// Everything the opened file `fd` yields up to its end; fails with "read <path>: <reason>".
Result<std::string> readOpened(const UniqueFd& fd, const std::string& path);

/// Everything on standard input up to its end, unchanged. Fails with the read error ("read
/// /dev/stdin: ...").
Result<std::string> readStandardInput();

/// The whole content of a regular file of at most `limit` bytes. The file is opened without
/// blocking (a FIFO cannot hold the caller up) and refused unless it is a regular file ("read P:
/// not a regular file"), or when it is longer than `limit` ("read P: file larger than N bytes").
Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

/// Makes sure a file can be created at `path`: creates its directory and any missing parents with
/// `mode` (as makeDirectories does) and checks that the directory is writable ("access D:
/// permission denied" otherwise).
Result<void> prepareDirectoryFor(const std::string& path, mode_t mode);

/// Creates a directory and any missing parents with `mode` (reduced by the umask, as mkdir does);
/// directories that already exist are left as they are. Fails with "mkdir P: not a directory" when
/// a component is not a directory.
Result<void> makeDirectories(const std::string& path, mode_t mode);

/// Whether something exists at `path` (symbolic links followed): false only for "no such file or
/// directory"; other failures (e.g. permission denied) are errors.
Result<bool> fileExists(const std::string& path);

/// The permission bits (including set-id and sticky bits) of the file at `path`, links followed.
Result<mode_t> fileMode(const std::string& path);

/// An exclusive advisory lock (flock) held on a lock file for the object's lifetime. The lock is
/// tied to the open file, so two FileLocks on one path exclude each other even in one process.
class FileLock {
public:
    /// Opens (creating with mode 0600 if needed, never following a symbolic link) the lock file and
    /// waits until the exclusive lock is granted.
    static Result<FileLock> acquire(const std::string& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    /// Releases the lock.
    ~FileLock() = default;

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace orvak::sys
