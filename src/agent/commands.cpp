#include "agent/commands.h"

#include "agent/command_builders.h"
#include "agent/wakeup_command.h"

namespace orvak::agent {

void registerCommands(cli::Command& root) {
    auto group = std::make_unique<cli::Command>(
        "agent", "Agent session utilities (relay registration, wakeup listener)");
    group->addCommand(newDeregisterCommand());
    group->addCommand(newDoneCommand());
    group->addCommand(newOpenedPrCommand());
    group->addCommand(newRegisterCommand());
    group->addCommand(newSlotInfoCommand());
    group->addCommand(newWakeupCommand());
    root.addCommand(std::move(group));
}

}  // namespace orvak::agent
