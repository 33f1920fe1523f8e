#pragma once
// Parsing of command-line words into flag values and positional arguments (GNU syntax), and the
// walk from the root to the command named by the leading words.

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/flags.h"

namespace orvak::cli {

class Command;

/// Every flag usable on `command`: its own flags, its persistent flags, then its ancestors'
/// persistent flags (a nearer flag hides a farther one of the same name).
std::vector<Flag*> flagView(const Command& command);

/// Only the flags `command` inherits from its ancestors (help's "Global Flags:").
std::vector<const Flag*> inheritedFlags(const Command& command);

/// Parses `args` against `flags`: `--name value`, `--name=value`, `-n value`, `-nvalue`,
/// `-n=value`, grouped bool shorthands `-ab`, `--bool`, `--bool=false`; `--` ends the flags; flags
/// may stand between positional arguments. Returns the positional arguments in order. Errors are
/// worded like "unknown flag: --x", "unknown shorthand flag: 'x' in -x", "flag needs an argument:
/// --x", "invalid argument \"abc\" for \"-n, --num\" flag: strconv.ParseInt: ...".
Result<std::vector<std::string>> parseFlags(const std::vector<Flag*>& flags,
                                            const std::vector<std::string>& args);

/// The command named by the leading non-flag words of `args` below `root`, with those words removed
/// from `args` (flags and everything else kept in order).
struct FoundCommand {
    Command* command;
    std::vector<std::string> args;
};
FoundCommand findCommand(Command& root, const std::vector<std::string>& args);

/// The positional words of `args` for `command`, skipping flags and the values of non-bool flags
/// (used before parsing, e.g. for the unknown-command check and completion).
std::vector<std::string> stripFlags(const Command& command, const std::vector<std::string>& args);

}  // namespace orvak::cli
