// Running a command tree: find the command, parse its flags, check its arguments, run its action,
// and report failures in the usual "Error: ..." + usage form.

#include <algorithm>
#include <ostream>

#include "base/text.h"
#include "cli/builtin_commands.h"
#include "cli/command.h"
#include "cli/flag_parser.h"
#include "cli/suggest.h"

namespace orvak::cli {
namespace {

// Covers the whole tree, not just the command about to run, so that values and changed marks from
// an earlier execute on the same tree do not carry over.
void resetFlags(Command& command) {
    for (const auto& flag : command.flags().all()) flag->reset();
    for (const auto& flag : command.persistentFlags().all()) flag->reset();
    for (const auto& child : command.commands()) resetFlags(*child);
}

// The root's check of a first word that names no subcommand (applies when no rule is set).
Result<void> unknownCommandCheck(const Command& command, const std::vector<std::string>& args) {
    // Passes for anything but a root with subcommands and at least one word, so below the root
    // extra words are not rejected here.
    if (command.parent() != nullptr || command.commands().empty() || args.empty()) return ok();
    return fail("unknown command {} for {}{}", quote(args[0]), quote(command.commandPath()),
                suggestionBlock(command, args[0]));
}

// Inherited flags count as well. Sorting by name makes the message independent of declaration
// order.
Result<void> requiredFlagsCheck(const Command& command) {
    std::vector<const Flag*> flags;
    for (Flag* flag : flagView(command)) flags.push_back(flag);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    std::string missing;
    for (const Flag* flag : flags) {
        if (!flag->required() || flag->changed()) continue;
        // The separator closes one quote and opens the next, and the message adds the outer pair:
        // a and b give "a", "b".
        if (!missing.empty()) missing += "\", \"";
        missing += flag->name();
    }
    if (!missing.empty()) return fail("required flag(s) \"{}\" not set", missing);
    return ok();
}

enum class Outcome { Ran, Help, Version };

// Parses, validates and runs `command`; Help means its help is to be shown instead, Version the
// root's version line.
Result<Outcome> runCommand(Command& command, const std::vector<std::string>& args) {
    // With flag parsing disabled the words reach the action as they are, "--help" and "--"
    // included.
    std::vector<std::string> positional = args;
    if (!command.disableFlagParsing) {
        auto parsed = parseFlags(flagView(command), args);
        if (!parsed) return fail(parsed.error());
        positional = std::move(*parsed);
        // Help and version are decided before the argument and required-flag checks, so "--help"
        // works on an otherwise incomplete command line. A parse error still comes first.
        const Flag* help = command.lookupFlag("help");
        if (help != nullptr && help->type() == FlagType::Bool && help->boolValue())
            return Outcome::Help;
        if (command.parent() == nullptr && !command.version.empty()) {
            const Flag* version = command.flags().find("version");
            if (version != nullptr && version->type() == FlagType::Bool && version->boolValue())
                return Outcome::Version;
        }
    }
    if (!command.runnable()) return Outcome::Help;
    if (command.args.isNone()) {
        // Repeats the check made in execute because stripFlags stops at "--", while the parsed
        // positional words include those after it.
        if (auto checked = unknownCommandCheck(command, positional); !checked)
            return fail(checked.error());
    } else if (auto checked = command.args.check(command, positional); !checked) {
        return fail(checked.error());
    }
    if (auto checked = requiredFlagsCheck(command); !checked) return fail(checked.error());
    if (auto ran = command.action(command, positional); !ran) return fail(ran.error());
    return Outcome::Ran;
}

}  // namespace

// Words are resolved from the root, whichever command this is called on. The built-in commands and
// flags must be added before the search and the reset, so that both cover them.
Result<void> Command::execute(const std::vector<std::string>& words) {
    Command& top = root();
    addBuiltinCommands(top);
    addHelpFlags(top);
    addVersionFlag(top);
    resetFlags(top);

    FoundCommand found = findCommand(top, words);
    Command& command = *found.command;
    // An unknown first word is reported before flags are parsed, so it wins over an unknown flag
    // on the same line. It prints a short hint in place of the full usage that later failures get.
    if (command.args.isNone() && !command.disableFlagParsing) {
        auto checked = unknownCommandCheck(command, stripFlags(command, found.args));
        if (!checked) {
            top.err() << "Error: " << checked.error().message() << "\n"
                      << "Run '" << top.commandPath() << " --help' for usage.\n";
            return checked;
        }
    }

    auto outcome = runCommand(command, found.args);
    if (!outcome) {
        command.err() << "Error: " << outcome.error().message() << "\n"
                      << command.usageText() << "\n";
        // The error is printed here and also returned, so a caller that prints it again would show
        // it twice.
        return fail(outcome.error());
    }
    if (*outcome == Outcome::Help) command.out() << command.helpText();
    if (*outcome == Outcome::Version) command.out() << command.version << "\n";
    return ok();
}

}  // namespace orvak::cli
