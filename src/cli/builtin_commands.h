#pragma once
// The commands every tree gets: `help [command]`, `completion` (bash, zsh, fish) and the hidden
// `__complete` / `__completeNoDesc` that the completion scripts call back.

#include <memory>

#include "cli/command.h"

namespace orvak::cli {

/// Adds `help`, `completion`, `__complete` and `__completeNoDesc` to `root` unless a child of that
/// name exists; does nothing when `root` has no subcommands.
void addBuiltinCommands(Command& root);

/// Adds the "help for <name>" flag (-h/--help, -h only when free) to `command` and all below it.
void addHelpFlags(Command& command);

/// Adds "--version" ("version for <name>", -v when free) to `root` when its `version` is set.
void addVersionFlag(Command& root);

}  // namespace orvak::cli
