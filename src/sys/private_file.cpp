/*
 * Decides whether a file is private enough to use, and reads such a file into memory. Reading
 * opens the path first and takes type, owner, mode and size from the open descriptor, so they
 * describe the file actually read. A file straight in the credentials directory is tested for
 * write bits alone; any other goes through the full owner and mode check.
 */
#include "sys/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/files.h"
#include "sys/os_error.h"
#include "sys/unique_fd.h"

namespace orvak::sys {
namespace {

// The permission bits of `info` as the messages show them.
unsigned permissionBits(const struct stat& info) {
    return static_cast<unsigned>(info.st_mode & 07777);
}

}  // namespace

bool inCredentialsDirectory(const std::string& path) {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') return false;
    std::string_view prefix(directory);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The size test rules out the directory itself, with or without a trailing slash, and keeps
    // the index below in range.
    if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
        path[prefix.size()] != '/') {
        return false;
    }
    // With the variable at /run/c, /run/c/key matches, while /run/c/sub/key has a further slash
    // and does not.
    return path.find('/', prefix.size() + 1) == std::string::npos;
}

Result<void> checkPrivateFile(const std::string& path, const struct stat& info,
                              PrivateFileAccess access) {
    if (S_ISLNK(info.st_mode)) return fail("{} is a symbolic link", path);
    if (info.st_uid != ::geteuid()) {
        return fail("{} is owned by uid {}, not by this user (uid {})", path, info.st_uid,
                    ::geteuid());
    }
    // Mode 0640 fails here, as 0640 & 077 is 040; under OthersMayRead it goes on to the write
    // test, where 0640 & 022 is 0.
    if (access == PrivateFileAccess::OwnerOnly && (info.st_mode & 077) != 0) {
        return fail("{} is readable or writable by group or others (mode {:04o})", path,
                    permissionBits(info));
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail("{} is writable by group or others (mode {:04o})", path, permissionBits(info));
    }
    return ok();
}

Result<std::string> readPrivateFile(const std::string& path, std::size_t limit) {
    // A link is followed: what is checked is the file opened, wherever it lives.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test
    // below then refuses it.
    if (!fd) return fail(pathError("open", path, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISREG(info.st_mode)) return fail("read {}: not a regular file", path);
    if (inCredentialsDirectory(path)) {
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return fail("{} is writable by group or others (mode {:04o})", path,
                        permissionBits(info));
        }
    } else if (auto checked = checkPrivateFile(path, info, PrivateFileAccess::OwnerOnly);
               !checked) {
        return fail(checked.error());
    }
    const auto tooLarge = [&] { return fail("read {}: file larger than {} bytes", path, limit); };
    // Exactly `limit` bytes still pass; a size already over it is refused before any reading.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return tooLarge();
    auto content = readOpened(fd, path);
    if (!content) return content;
    if (content->size() > limit) return tooLarge();  // it grew while being read
    return content;
}

}  // namespace orvak::sys
