#include "sys/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/os_error.h"

namespace orvak::sys {
namespace {

std::string parentDirectory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Everything `fd` yields up to end of file; `path` names it in a read error.
Result<std::string> readToEnd(int fd, const std::string& path) {
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// Removes the temporary file unless the rename has consumed it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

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
    if (::fstat(fd.get(), &info) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISREG(info.st_mode)) return fail("read {}: not a regular file", path);
    const auto tooLarge = [&] { return fail("read {}: file larger than {} bytes", path, limit); };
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
        if (content.size() > limit) return tooLarge();  // it grew while being read
    }
    return content;
}

Result<void> prepareDirectoryFor(const std::string& path, mode_t mode) {
    const std::string directory = parentDirectory(path);
    if (auto made = makeDirectories(directory, mode); !made) return made;
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        return fail(pathError("access", directory, errno));
    }
    return ok();
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(pathError("stat", path, errno));
    }

    // mkstemp creates the file with O_CREAT|O_EXCL and mode 0600 under a random name.
    std::string name = path + ".tmp-XXXXXX";
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return fail(pathError("open", path, errno));
    TemporaryFile temporary(pattern.data());

    if (auto r = writeAll(fd.get(), data, path); !r) return r;
    if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", path, errno));
    if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
    if (::close(fd.release()) != 0) return fail(pathError("close", path, errno));
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        return fail("rename {} {}: {}", temporary.path(), path, errnoText(errno));
    }
    temporary.keep();

    // Make the rename itself durable; the new content is in place either way.
    UniqueFd directory(::open(parentDirectory(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
    return ok();
}

Result<void> makeDirectories(const std::string& path, mode_t mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return ok();
        return fail(pathError("mkdir", path, ENOTDIR));
    }
    // Create the parent first (trailing slashes do not count as a level).
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.find_last_of('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        while (slash > 1 && path[slash - 1] == '/') --slash;
        if (auto r = makeDirectories(path.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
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
    if (errno == ENOENT) return false;
    return fail(pathError("stat", path, errno));
}

Result<mode_t> fileMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(pathError("stat", path, errno));
    return static_cast<mode_t>(info.st_mode & 07777);
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(pathError("open", path, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(pathError("flock", path, errno));
    }
    return FileLock(std::move(fd));
}

}  // namespace orvak::sys
