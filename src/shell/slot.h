#pragma once
// Slot identity: which `orvak-slot-N` worktree a command runs in, found from the working
// directory alone, and the port of that slot's wakeup listener.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// A slot's name (the worktree directory's base name, unchanged, e.g. "orvak-slot-3") and the
/// port of its wakeup listener (N + 19998).
struct SlotInfo {
    std::string name;
    std::int64_t port = 0;
};

/// The listener port of slot N is N plus this.
inline constexpr std::int64_t kSlotPortBase = 19998;

/// The slot of the working directory. Fails with "getting working directory: {}" when the
/// directory cannot be read, else as slotInfoFromPath.
Result<SlotInfo> currentSlotInfo();

/// The innermost element of `path` named "orvak-slot-" followed by a positive number (blanks
/// before it and a sign allowed, anything after it ignored). Pure function of the text. Fails with
/// "not inside a orvak-slot-N worktree (current path: <path>)" naming the whole path given.
Result<SlotInfo> slotInfoFromPath(std::string_view path);

/// The working directory as the shell knows it: $PWD when it is absolute and names the same
/// directory as ".", else the kernel's path. Errors read "stat .: …" or "getwd: …".
Result<std::string> workingDirectory();

}  // namespace orvak::shell
