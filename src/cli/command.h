#pragma once
// A command of the program's command tree: name and help texts, argument rule, flags, action and
// subcommands. `execute` walks the tree by the leading words, parses flags, checks the arguments
// and runs the action, printing errors, usage and help the familiar way.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/arg_rules.h"
#include "cli/flags.h"

namespace orvak::cli {

class Command;

/// What a command does: called with the command (for flags and output) and its positional
/// arguments.
using Action = std::function<Result<void>(Command&, const std::vector<std::string>&)>;

/// One node of the command tree. Build it, set the public fields, add flags and subcommands, then
/// call `execute` on the root.
///
///     auto cmd = std::make_unique<Command>("opened-pr <pr>", "Tell the dispatcher ...");
///     cmd->args = exactArgs(1);
///     cmd->flags().addString("dispatcher-url", "http://127.0.0.1:8080", "Dispatcher base URL");
///     cmd->action = [](Command& c, const std::vector<std::string>& args) -> Result<void> {
///         c.out() << c.flagString("dispatcher-url") << args[0] << "\n";
///         return ok();
///     };
///     parent.addCommand(std::move(cmd));
class Command {
public:
    explicit Command(std::string use, std::string shortHelp = {}, std::string longHelp = {});
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    /// Usage synopsis; its first word is the command's name, the rest is shown in help only.
    std::string use;
    /// One-line description shown in command lists and at the top of help.
    std::string shortHelp;
    /// Longer description shown in the command's own help instead of `shortHelp` (optional).
    std::string longHelp;
    /// Other names under which the command is found.
    std::vector<std::string> aliases;
    /// Check of the positional arguments (default: none).
    ArgRule args;
    /// What the command does; empty for a group, which prints its help when invoked.
    Action action;
    /// Hidden commands work but are not listed in help, suggestions or completion.
    bool hidden = false;
    /// When set, every word after the command's path is passed to the action untouched (no flags,
    /// no help flag).
    bool disableFlagParsing = false;
    /// On the root: the line `--version` prints (the flag exists only when this is set).
    std::string version;

    /// The command's name: the first word of `use`.
    std::string name() const;
    /// Whether `word` is the name or one of the aliases.
    bool hasNameOrAlias(std::string_view word) const;
    /// Whether the command has an action.
    bool runnable() const { return static_cast<bool>(action); }

    /// Flags of this command only.
    FlagSet& flags() { return flags_; }
    const FlagSet& flags() const { return flags_; }
    /// Flags of this command inherited by all its subcommands.
    FlagSet& persistentFlags() { return persistentFlags_; }
    const FlagSet& persistentFlags() const { return persistentFlags_; }

    /// Attaches a subcommand and returns it.
    Command& addCommand(std::unique_ptr<Command> child);
    /// The direct subcommand with this name or alias, or nullptr.
    Command* findChild(std::string_view nameOrAlias) const;
    /// Subcommands in the order they were added.
    const std::vector<std::unique_ptr<Command>>& commands() const noexcept { return children_; }
    /// Subcommands sorted by name, as help lists them.
    std::vector<const Command*> sortedCommands() const;
    /// Whether a non-hidden subcommand exists.
    bool hasAvailableSubCommands() const;
    Command* parent() const noexcept { return parent_; }
    /// The root of the tree this command belongs to.
    Command& root();
    const Command& root() const;
    /// Names from the root down to this command, joined by blanks ("orvak ci workflow list").
    std::string commandPath() const;
    /// The synopsis shown under "Usage:" ("orvak pr view <number> [flags]").
    std::string useLine() const;

    /// The flag of this name usable on this command: its own, its persistent ones, then its
    /// ancestors' persistent ones; nullptr if none.
    const Flag* lookupFlag(std::string_view name) const;
    /// Current value of a string flag. Asking for an undefined flag or the wrong type is a
    /// programming error and terminates the program with a message.
    std::string flagString(std::string_view name) const;
    /// Current value of an int flag.
    int flagInt(std::string_view name) const;
    /// Current value of an int64 (or int) flag.
    std::int64_t flagInt64(std::string_view name) const;
    /// Current value of a bool flag.
    bool flagBool(std::string_view name) const;
    /// Current values of a repeatable string flag.
    std::vector<std::string> flagStrings(std::string_view name) const;
    /// Whether the flag was given on the command line.
    bool flagChanged(std::string_view name) const;

    /// Where the command writes its normal output (the stream given to `execute`, default
    /// std::cout).
    std::ostream& out() const;
    /// Where the command writes diagnostics (default std::cerr).
    std::ostream& err() const;
    /// Where a command writes bytes that must reach standard output unchanged (a CI log with its
    /// colours, or as stored): the stream given to `execute` as `rawOut`, else out(). The program
    /// makes out() and err() safe for a terminal; this stream is not.
    std::ostream& rawOut() const;
    /// Sets the output streams for this command and its subcommands (the streams must outlive use).
    void setOutput(std::ostream& out, std::ostream& err);
    /// Sets the unfiltered output stream for this command and its subcommands.
    void setRawOutput(std::ostream& rawOut);

    /// The full help text: description, then the usage text. The -h/--help flags and the root's
    /// `help` and `completion` commands appear once the tree has been run by `execute`.
    std::string helpText() const;
    /// The usage text: "Usage:", aliases, subcommands, flags, global flags, closing hint.
    std::string usageText() const;

    /// Runs the tree this command belongs to on `words` (without the program name). On failure it
    /// writes "Error: <message>" and the failing command's usage (or, for an unknown command at
    /// the root, the "Run '... --help' for usage." hint) to `err()`, and returns the error; help
    /// output counts as success.
    Result<void> execute(const std::vector<std::string>& words);

private:
    FlagSet flags_;
    FlagSet persistentFlags_;
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    std::ostream* rawOut_ = nullptr;
};

/// The program entry's behaviour: runs `root` with the given streams; on error writes the message
/// again on a line of its own to `err` and returns 1, else returns 0.
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);
/// The same, with the stream that Command::rawOut() gives.
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, std::ostream& rawOut);

}  // namespace orvak::cli
