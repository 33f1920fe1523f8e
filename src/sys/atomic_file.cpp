/*
 * Saves a file by filling a temporary sibling and renaming it over the target, so a reader of the
 * target sees the old content or the complete new one. The steps run in a fixed order: create,
 * write, optionally setMode, finish, replaceTarget, and writeFileAtomic shows the whole sequence.
 * A non-empty temporary_ means the object still has a file to delete, and the destructor acts on
 * that alone. A process that dies midway runs no destructor, so removeLeftoverTemporaries finds
 * such files later by their name pattern.
 */
#include "sys/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "sys/os_error.h"

namespace orvak::sys {
namespace {

// The directory holding `path` ("." for a bare name).
std::string directoryHolding(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/app.conf" the text before the slash is empty, which is no usable path, so the root is
    // named explicitly; "/etc/app.conf" takes the last line and gives "/etc".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether `name` is "<prefix>" and six letters or digits, as mkostemp fills in "XXXXXX".
bool temporaryName(std::string_view name, std::string_view prefix) {
    constexpr std::size_t kRandomChars = 6;
    // With prefix "app.conf.tmp-" (13 characters) a name must have exactly 19, so
    // "app.conf.tmp-a1B2c3" passes and "app.conf.tmp-a1B2c3.bak" does not.
    if (name.size() != prefix.size() + kRandomChars || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, std::string temporary, UniqueFd fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::move(other.fd_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // The file held so far must go before its path is overwritten, or nothing would remember
        // to delete it.
        removeTemporary();
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, std::string());
        fd_ = std::move(other.fd_);
    }
    return *this;
}

AtomicFile::~AtomicFile() { removeTemporary(); }

void AtomicFile::removeTemporary() noexcept {
    fd_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    // Clearing the path makes a repeated call harmless: the name is not unlinked again after
    // another file may have taken it.
    temporary_.clear();
}

Result<AtomicFile> AtomicFile::create(const std::string& target) {
    // mkostemp creates the file with O_CREAT|O_EXCL under a random name, trying other names while
    // one is taken: a file or link planted beside the target, whatever its name, is never opened.
    const std::string name = target + ".tmp-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a modifiable,
    // null-terminated buffer; the temporary's path is read back from it afterwards.
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return fail(pathError("open", target, errno));
    return AtomicFile(target, std::string(pattern.data()), std::move(fd));
}

Result<void> AtomicFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", temporary_, errno));
        }
        // A write may accept less than it was given: if 4096 of 10000 bytes are taken, the next
        // round starts at the remaining 5904.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<void> AtomicFile::setMode(mode_t mode) {
    // Works on the open descriptor, so it has to come before finish, which gives that descriptor
    // up.
    if (::fchmod(fd_.get(), mode) != 0) return fail(pathError("chmod", temporary_, errno));
    return ok();
}

Result<void> AtomicFile::finish() {
    // The content must reach the disk before the rename does; in the opposite order a crash could
    // leave the target's name on an empty or partial file.
    if (::fsync(fd_.get()) != 0) return fail(pathError("sync", temporary_, errno));
    // Ownership is released first so that fd_ does not close the same number again, even when
    // close reports an error.
    if (::close(fd_.release()) != 0) return fail(pathError("close", temporary_, errno));
    return ok();
}

Result<void> AtomicFile::replaceTarget() {
    // On failure temporary_ stays set, so the destructor still deletes the temporary file.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail("rename {} {}: {}", temporary_, target_, errnoText(errno));
    }
    // The temporary name no longer exists; clearing it keeps the destructor from unlinking
    // whatever might appear there next.
    temporary_.clear();
    // Make the rename itself durable; the new content is in place either way.
    UniqueFd directory(::open(directoryHolding(target_).c_str(), O_RDONLY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
    return ok();
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        // The caller's mode is only for new files: with 0600 requested and an existing file at
        // 0640, the result is 0640. The mask strips the file type bits from st_mode.
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(pathError("stat", path, errno));
    }
    auto file = AtomicFile::create(path);
    if (!file) return fail(file.error());
    // Each early return from here on destroys `file`, which removes the temporary.
    if (auto r = file->write(data); !r) return r;
    if (auto r = file->setMode(mode); !r) return r;
    if (auto r = file->finish(); !r) return r;
    return file->replaceTarget();
}

// The checks cannot tell an abandoned temporary from one that a running save still uses, so call
// this while no save of the same target is under way.
std::vector<std::string> removeLeftoverTemporaries(const std::string& target) {
    const std::string directory = directoryHolding(target);
    const auto slash = target.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
    std::vector<std::string> removed;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
    if (!listing) return removed;
    // Examining and deleting relative to the listed directory's descriptor keeps both on that
    // directory even if its path is renamed meanwhile. The descriptor belongs to `listing` and
    // must not be closed separately.
    const int directoryFd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!temporaryName(entry->d_name, prefix)) continue;
        // Not followed: a link at such a name is not ours to act on.
        struct stat info {};
        if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if (::unlinkat(directoryFd, entry->d_name, 0) == 0) {
            removed.push_back(directory + "/" + entry->d_name);
        }
    }
    return removed;
}

}  // namespace orvak::sys
