#pragma once
// The Forgejo command families.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::forgejo {

/// `ci` with `logs`.
std::vector<cli::CommandSpec> ciCommands();
/// `ci workflow` with `list` and `run`.
std::vector<cli::CommandSpec> ciWorkflowCommands();
/// `comment`.
std::vector<cli::CommandSpec> commentCommands();
/// `issue` with `view`.
std::vector<cli::CommandSpec> issueCommands();
/// `pr` with `create`, `list` (alias `ls`), `view` and `merge`.
std::vector<cli::CommandSpec> prCommands();

}  // namespace orvak::forgejo
