#pragma once
// Commands as data. Each command family declares its commands — where each goes, its texts,
// argument rule, flags and handler — as a list of CommandSpec, and the program puts every list
// into one tree with buildCommandTree. Declarations may come in any order: a command names the
// group it belongs to by path, and the tree is assembled from the paths.
//
//     cli::command("agent", "opened-pr <pr>", "Tell the dispatcher which PR this slot opened")
//         .accepting(cli::exactArgs(1))
//         .withFlags({cli::stringFlag("dispatcher-url", "http://127.0.0.1:18081", "dispatcher base
//         URL")}) .running(&runOpenedPr)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/arg_rules.h"
#include "cli/command.h"
#include "cli/flags.h"

namespace orvak::cli {

/// One flag as a command declares it.
struct FlagSpec {
    std::string name;
    FlagType type = FlagType::String;
    std::string usage;
    std::string defaultString;
    std::int64_t defaultInteger = 0;
    bool defaultBoolean = false;
    std::vector<std::string> defaultStrings;
    /// One-letter shorthand (`-r` besides `--repo`), or '\0'.
    char shorthand = '\0';
    /// Running the command without the flag fails with the required-flag message.
    bool required = false;
    /// The flag is also accepted, with the same value, by every command below this one.
    bool inherited = false;

    FlagSpec withShorthand(char letter) &&;
    FlagSpec markRequired() &&;
    FlagSpec inheritedBySubcommands() &&;
};

/// A string flag; a non-empty default is shown in help.
FlagSpec stringFlag(std::string name, std::string defaultValue, std::string usage);
/// An int flag (values like Go's strconv.ParseInt with base 0, within int's range).
FlagSpec intFlag(std::string name, int defaultValue, std::string usage);
/// An int64 flag.
FlagSpec int64Flag(std::string name, std::int64_t defaultValue, std::string usage);
/// A bool flag: `--b` sets true, `--b=false` sets false.
FlagSpec boolFlag(std::string name, bool defaultValue, std::string usage);
/// A repeatable string flag: each use appends one value, commas are kept.
FlagSpec stringsFlag(std::string name, std::vector<std::string> defaultValue, std::string usage);

/// One command of the tree. Made by `command` or `group` and completed with the chained setters,
/// so that a declaration reads as one expression.
struct CommandSpec {
    /// The names of the groups above the command below the root, separated by blanks
    /// ("ci workflow"); empty for a command directly under the root.
    std::string parent;
    /// Usage synopsis; its first word is the command's name.
    std::string use;
    /// One line, shown in command lists and at the top of help.
    std::string summary;
    /// Shown in the command's own help instead of the summary when set.
    std::string description;
    std::vector<std::string> aliases;
    ArgRule args;
    std::vector<FlagSpec> flags;
    /// What the command does; empty for a group, which prints its help.
    Action action;
    /// Works but is not listed in help, suggestions or completion.
    bool hidden = false;
    /// Every word after the command's path goes to the action untouched.
    bool disableFlagParsing = false;

    CommandSpec describedAs(std::string text) &&;
    CommandSpec alsoCalled(std::string alias) &&;
    CommandSpec accepting(ArgRule rule) &&;
    CommandSpec withFlags(std::vector<FlagSpec> more) &&;
    CommandSpec running(Action handler) &&;
    /// A handler that reads only flags, for a command whose argument rule admits no arguments.
    CommandSpec running(Result<void> (*handler)(Command&)) &&;
    CommandSpec running(Result<void> (*handler)(const Command&)) &&;
};

/// A command named by the first word of `use`, under the group `parent` ("" for the root).
CommandSpec command(std::string parent, std::string use, std::string summary);
/// A group: a command without an action, which lists its subcommands.
CommandSpec group(std::string parent, std::string use, std::string summary);

/// Appends the declarations of `more` to `specs`.
void append(std::vector<CommandSpec>& specs, std::vector<CommandSpec> more);

/// The tree of `root` (whose parent is ignored) and `commands`, each placed under the group its
/// parent path names. Fails, naming the command, when that group is not declared or when two
/// commands of one group share a name.
Result<std::unique_ptr<Command>> buildCommandTree(CommandSpec root,
                                                  std::vector<CommandSpec> commands);

}  // namespace orvak::cli
