#include "dispatcher/commands.h"

#include "dispatcher/command_builders.h"

namespace orvak::dispatcher {

void registerCommands(cli::Command& root) {
    auto group = std::make_unique<cli::Command>(
        "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
    group->addCommand(newRunCommand());
    group->addCommand(newBroadcastCommand());
    root.addCommand(std::move(group));
}

}  // namespace orvak::dispatcher
