/*
 * Ties a directory on disk to an object's lifetime. The stored path doubles as the ownership mark:
 * a non-empty path means this object removes the directory, and an empty one means it was moved
 * away. File access goes through absolute paths built from it, so it does not depend on the
 * working directory.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvak::testing {
namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/orvak-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throwSystemError("mkdtemp " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A plain move leaves the source string unspecified; exchange guarantees it is empty, so the
// source's destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes over the directory held so far and removes it at the end of this block;
        // without it that directory would stay behind.
        TempDir old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::string TempDir::file(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

std::string TempDir::writeFile(std::string_view relative, std::string_view content,
                               mode_t mode) const {
    const std::string target = file(relative);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throwSystemError("open " + target);
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop goes on from `written`. Empty content
    // skips it and leaves an empty file.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close can change errno, and the message must report the write's error.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throwSystemError("write " + target);
        }
        written += static_cast<std::size_t>(n);
    }
    // The creation mode was filtered by the umask; tests ask for exact modes.
    const bool modeSet = ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!modeSet) throwSystemError("chmod " + target);
    return target;
}

std::string TempDir::readFile(std::string_view relative) const {
    const std::string source = file(relative);
    std::ifstream in(source, std::ios::binary);
    if (!in) throwSystemError("open " + source);
    std::ostringstream content;
    // An empty file inserts no characters and sets failbit on `content`, but str() still returns
    // an empty string.
    content << in.rdbuf();
    return content.str();
}

}  // namespace orvak::testing
