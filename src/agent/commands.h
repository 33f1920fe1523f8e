#pragma once
// The `agent` command family.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::agent {

/// The `agent` group and its subcommands.
std::vector<cli::CommandSpec> commands();

}  // namespace orvak::agent
