#pragma once
// Builders of the `agent` subcommands, each returning a command ready to attach to the group.

#include <memory>

#include "cli/command.h"

namespace orvak::agent {

/// `agent register`: registers a wakeup URL with the relay once.
std::unique_ptr<cli::Command> newRegisterCommand();
/// `agent deregister`: removes a wakeup URL registration from the relay once.
std::unique_ptr<cli::Command> newDeregisterCommand();
/// `agent slot-info`: prints the slot name and listener port of the working directory.
std::unique_ptr<cli::Command> newSlotInfoCommand();
/// `agent done`: tells the dispatcher that the slot is free.
std::unique_ptr<cli::Command> newDoneCommand();
/// `agent opened-pr <pr>`: tells the dispatcher which pull request the slot opened.
std::unique_ptr<cli::Command> newOpenedPrCommand();

}  // namespace orvak::agent
