#pragma once
// The program's root command and entry.

#include <memory>

#include "base/result.h"
#include "cli/command.h"

namespace orvak::cmd {

/// The whole command tree: the root "orvak" with every command family's declarations. Fails
/// only when the declarations do not fit together (a missing group, a name taken twice).
Result<std::unique_ptr<cli::Command>> buildRoot();

/// Runs the program on its process arguments (argv[0] is skipped): errors are reported on standard
/// error, help and command output go to standard output. Returns the exit status (0 or 1).
int run(int argc, char** argv);

}  // namespace orvak::cmd
