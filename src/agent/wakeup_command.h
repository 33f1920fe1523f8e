#pragma once
// `agent wakeup`: the slot's long-running wakeup listener.

#include <memory>

#include "cli/command.h"

namespace orvak::agent {

/// `agent wakeup`: serves the slot's inbox (/wakeup, /pending, /healthz), registers it with the
/// relay, follows the slot's chat rooms and deregisters on SIGINT/SIGTERM.
std::unique_ptr<cli::Command> newWakeupCommand();

}  // namespace orvak::agent
