#pragma once
// `agent wakeup`: the slot's long-running wakeup listener.

#include "cli/command_spec.h"

namespace orvak::agent {

/// `agent wakeup`: serves the slot's inbox (/wakeup, /pending, /healthz), registers it with the
/// relay, follows the slot's chat rooms and deregisters on SIGINT/SIGTERM.
cli::CommandSpec wakeupCommand();

}  // namespace orvak::agent
