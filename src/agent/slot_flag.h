#pragma once
// The --slot flag of the one-shot commands an agent runs for its own slot, and the slot it names.

#include <string>

#include "base/result.h"
#include "cli/command_spec.h"

namespace orvak::agent {

/// --slot: the slot's name, by default the one of the working directory's worktree.
cli::FlagSpec slotFlag();

/// The --slot value of `command`, or the slot of the working directory when it is empty; fails
/// when neither names one.
Result<std::string> slotName(const cli::Command& command);

}  // namespace orvak::agent
