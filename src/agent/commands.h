#pragma once
// The `agent` command family.

namespace orvak::cli {
class Command;
}

namespace orvak::agent {

/// Creates the `agent` group with its subcommands and attaches it to `root`.
void registerCommands(cli::Command& root);

}  // namespace orvak::agent
