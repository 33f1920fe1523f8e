/*
 * Builds the list of `agent` command specs: the group entry comes first, then the relay, slot and
 * wakeup commands from their own builders.
 */
#include "agent/commands.h"

#include "agent/command_builders.h"
#include "agent/wakeup_command.h"

namespace orvak::agent {

std::vector<cli::CommandSpec> commands() {
    std::vector<cli::CommandSpec> specs;
    specs.push_back(
        cli::group("", "agent", "Agent session utilities (relay registration, wakeup listener)"));
    cli::append(specs, relayCommands());
    cli::append(specs, slotCommands());
    specs.push_back(wakeupCommand());
    return specs;
}

}  // namespace orvak::agent
