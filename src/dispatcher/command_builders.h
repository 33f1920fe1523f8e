#pragma once
// The declarations of the `dispatcher` subcommands, listed in the family by commands().

#include <memory>

#include "cli/command_spec.h"

namespace orvak::dispatcher {

/// `dispatcher run`: the dispatcher service, until SIGINT or SIGTERM.
cli::CommandSpec runCommand();

/// `dispatcher broadcast`: asks the local dispatcher to send a message to every slot.
cli::CommandSpec broadcastCommand();

/// `dispatcher free`: asks a dispatcher to mark a slot free.
cli::CommandSpec freeCommand();

/// `dispatcher status`: shows a dispatcher's slots, queue and recent activity.
cli::CommandSpec statusCommand();

}  // namespace orvak::dispatcher
