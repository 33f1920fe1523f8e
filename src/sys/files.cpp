/*
 * Wraps blocking file system calls so that failures come back as errors naming the operation and
 * the path. Plain reads share one loop that runs to end of file, while the size-limited read has
 * its own loop because it checks the total after each piece. Directory creation works recursively
 * from the deepest existing ancestor downwards. A lock lives exactly as long as the descriptor
 * that its object owns.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sys/os_error.h"

namespace orvak::sys {
namespace {

std::string parentDirectory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Everything `fd` yields up to end of file; `path` names it in a read error.
Result<std::string> readToEnd(int fd, const std::string& path) {
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arriving before any data was read is no failure; the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    auto fd = openForReading(path);
    if (!fd) return fail(fd.error());
    return readOpened(*fd, path);
}

Result<UniqueFd> openForReading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(pathError("open", path, errno));
    return fd;
}

Result<std::string> readOpened(const UniqueFd& fd, const std::string& path) {
    return readToEnd(fd.get(), path);
}

Result<std::string> readStandardInput() { return readToEnd(STDIN_FILENO, "/dev/stdin"); }

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(pathError("open", path, errno));
    struct stat info {};
    // The type and size are taken from the open descriptor, not the path, so they describe the
    // very file that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISREG(info.st_mode)) return fail("read {}: not a regular file", path);
    const auto tooLarge = [&] { return fail("read {}: file larger than {} bytes", path, limit); };
    // Refuses an oversized file before reading anything. A file of exactly `limit` bytes is
    // accepted.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return tooLarge();
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checking after each piece means `content` exceeds the limit by at most one buffer before
        // the read is given up.
        if (content.size() > limit) return tooLarge();  // it grew while being read
    }
    return content;
}

Result<void> prepareDirectoryFor(const std::string& path, mode_t mode) {
    const std::string directory = parentDirectory(path);
    if (auto made = makeDirectories(directory, mode); !made) return made;
    // Creating an entry in a directory needs both write and search permission on it. access judges
    // by the real user and group IDs, not the effective ones.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return fail(pathError("access", directory, errno));
    }
    return ok();
}

Result<void> makeDirectories(const std::string& path, mode_t mode) {
    struct stat info {};
    // An existing directory ends the recursion. stat follows links, so a symbolic link to a
    // directory counts as one.
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return ok();
        return fail(pathError("mkdir", path, ENOTDIR));
    }
    // Create the parent first (trailing slashes do not count as a level).
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "a/b//" the trailing slashes bring `end` to 3, the slash is found at 1 and the parent is
    // "a". In "/a//b" the doubled slash is skipped too, giving "/a". A slash at 0 means the parent
    // is the root, which needs no creating.
    std::size_t slash = path.find_last_of('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        while (slash > 1 && path[slash - 1] == '/') --slash;
        if (auto r = makeDirectories(path.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved because the lstat below may overwrite errno, and the error reported should be the
        // one from mkdir.
        const int error = errno;
        // Another process may have created it meanwhile.
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ok();
        return fail(pathError("mkdir", path, error));
    }
    return ok();
}

Result<bool> fileExists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    // A path that runs through a regular file gives ENOTDIR, which is reported as an error, not as
    // absence.
    if (errno == ENOENT) return false;
    return fail(pathError("stat", path, errno));
}

Result<mode_t> fileMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(pathError("stat", path, errno));
    // The mask drops the file type bits: 0100644 for a regular file becomes 0644.
    return static_cast<mode_t>(info.st_mode & 07777);
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    // Close-on-exec matters for the lock itself: a program started while it is held would
    // otherwise inherit the open file and keep the lock after this object is gone.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(pathError("open", path, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(pathError("flock", path, errno));
    }
    // The descriptor moves into the object, and closing it releases the lock. The lock file itself
    // stays on disk for the next holder.
    return FileLock(std::move(fd));
}

}  // namespace orvak::sys
