#pragma once
// Constructors of the `dispatcher` subcommands, attached to the group by registerCommands.

#include <memory>

#include "cli/command.h"

namespace orvak::dispatcher {

/// `dispatcher run`: the dispatcher service, until SIGINT or SIGTERM.
std::unique_ptr<cli::Command> newRunCommand();

/// `dispatcher broadcast`: asks the local dispatcher to send a message to every slot.
std::unique_ptr<cli::Command> newBroadcastCommand();

}  // namespace orvak::dispatcher
