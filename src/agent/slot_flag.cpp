/*
 * Defines --slot and settles which slot a command acts for: a non-empty flag value is used as
 * given, otherwise the working directory decides, and a failed detection is reported with a
 * mention of the flag.
 */
#include "agent/slot_flag.h"

#include <utility>

#include "cli/command.h"
#include "shell/slot.h"

namespace orvak::agent {

cli::FlagSpec slotFlag() {
    return cli::stringFlag("slot", "", "slot name (default: auto-detected from worktree path)");
}

Result<std::string> slotName(const cli::Command& command) {
    if (std::string slot = command.flagString("slot"); !slot.empty()) {
        return slot;
    }
    auto info = shell::currentSlotInfo();
    if (!info) {
        return fail(info.error().wrap("--slot not set and could not auto-detect from path: {}"));
    }
    return std::move(info->name);
}

}  // namespace orvak::agent
