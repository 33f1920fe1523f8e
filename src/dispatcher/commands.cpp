/*
 * Gathers the group entry and its subcommands into one list; a new subcommand must be added here
 * to be part of the family.
 */
#include "dispatcher/commands.h"

#include "dispatcher/command_builders.h"

namespace orvak::dispatcher {

std::vector<cli::CommandSpec> commands() {
    return {
        cli::group("", "dispatcher",
                   "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"),
        runCommand(),
        broadcastCommand(),
        freeCommand(),
        statusCommand(),
    };
}

}  // namespace orvak::dispatcher
