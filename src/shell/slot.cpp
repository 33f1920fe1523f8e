/*
 * Derives the slot from the working directory's path. The directory is read first, then the path
 * is climbed element by element until a name carries a usable slot number, which also gives the
 * port. No state is kept, so a later call sees a changed directory.
 */
#include "shell/slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <optional>
#include <vector>

#include "shell/env.h"
#include "shell/int_scan.h"
#include "shell/lexical_path.h"
#include "sys/os_error.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kSlotPrefix = "orvak-slot-";

// The slot number N of a directory name, when it is a positive one whose port is representable.
std::optional<std::int64_t> slotNumber(std::string_view name) {
    if (name.substr(0, kSlotPrefix.size()) != kSlotPrefix) {
        return std::nullopt;
    }
    const auto n = scanInteger(name.substr(kSlotPrefix.size()), IntegerSyntax::Decimal);
    // Limiting N to the maximum minus the base keeps the later addition from overflowing.
    if (!n || *n <= 0 || *n > std::numeric_limits<std::int64_t>::max() - kSlotPortBase) {
        return std::nullopt;
    }
    return n;
}

Result<std::string> kernelWorkingDirectory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return std::string(buffer.data());
        }
        if (errno == ERANGE) {
            // ERANGE means the path did not fit, so the buffer doubles and the call is repeated;
            // EINTR repeats it with the same buffer.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (errno != EINTR) {
            return fail("getwd: {}", sys::errnoText(errno));
        }
    }
}

}  // namespace

Result<std::string> workingDirectory() {
    struct stat dot {};
    if (::stat(".", &dot) != 0) {
        return fail(sys::pathError("stat", ".", errno));
    }
    if (const auto pwd = envValue("PWD"); pwd && (*pwd)[0] == '/') {
        struct stat named {};
        // $PWD may be stale, so it counts only when device and inode both match "."; this keeps a
        // path through symbolic links as the user typed it.
        if (::stat(pwd->c_str(), &named) == 0 && named.st_dev == dot.st_dev &&
            named.st_ino == dot.st_ino) {
            return *pwd;
        }
    }
    return kernelWorkingDirectory();
}

Result<SlotInfo> currentSlotInfo() {
    auto dir = workingDirectory();
    if (!dir) {
        return fail(dir.error().wrap("getting working directory: {}"));
    }
    return slotInfoFromPath(*dir);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
    std::string p(path);
    for (;;) {
        // For "/w/orvak-slot-3/src", "src" fails, then "orvak-slot-3" matches and gives port 3 +
        // 19998 = 20001. A name with the prefix but no usable number is passed over and the climb
        // goes on.
        std::string name = baseName(p);
        if (const auto n = slotNumber(name)) {
            return SlotInfo{std::move(name), *n + kSlotPortBase};
        }
        std::string parent = dirName(p);
        // At the top the parent equals the path itself, which ends the loop.
        if (parent == p) {
            break;
        }
        p = std::move(parent);
    }
    return fail("not inside a orvak-slot-N worktree (current path: {})", path);
}

}  // namespace orvak::shell
