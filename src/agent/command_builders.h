#pragma once
// The declarations of the `agent` subcommands, by the file that holds their code.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::agent {

/// `agent register` and `agent deregister`: one-shot relay registration.
std::vector<cli::CommandSpec> relayCommands();
/// `agent slot-info`, `agent done` and `agent opened-pr <pr>`: what an agent runs in its slot.
std::vector<cli::CommandSpec> slotCommands();

}  // namespace orvak::agent
