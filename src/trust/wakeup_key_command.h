#pragma once
// `orvak wakeup-key create`: makes the key file the services and slots sign their requests with.

#include "cli/command.h"

namespace orvak::trust {

/// Adds the `wakeup-key` group with its `create` command under `root`.
void registerWakeupKeyCommands(cli::Command& root);

}  // namespace orvak::trust
