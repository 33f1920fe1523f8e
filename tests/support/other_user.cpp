#include "support/other_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orvak::testing {
namespace {

// Runs `plant` in a child that has become `uid`; true when the child reports success. `plant`
// must make system calls only (no allocation: another thread may hold the allocator's lock).
template <typename Plant>
bool inChildAs(uid_t uid, const Plant& plant) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool dropped = ::setgid(uid) == 0 && ::setuid(uid) == 0;
        ::_exit(dropped && plant() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool canActAsOtherUser() { return ::geteuid() == 0; }

bool plantFileAs(uid_t uid, const std::string& path, const std::string& content, mode_t mode) {
    const char* name = path.c_str();
    const char* data = content.data();
    const std::size_t size = content.size();
    return inChildAs(uid, [=] {
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd < 0) return false;
        const bool written =
            ::write(fd, data, size) == static_cast<ssize_t>(size) && ::fchmod(fd, mode) == 0;
        return ::close(fd) == 0 && written;
    });
}

bool plantLinkAs(uid_t uid, const std::string& path, const std::string& target) {
    const char* name = path.c_str();
    const char* to = target.c_str();
    return inChildAs(uid, [=] { return ::symlink(to, name) == 0; });
}

}  // namespace orvak::testing
