#pragma once
// `orvak wakeup-key create`: makes the key file the services and slots sign their requests with.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::trust {

/// The `wakeup-key` group with its `create` command.
std::vector<cli::CommandSpec> wakeupKeyCommands();

}  // namespace orvak::trust
