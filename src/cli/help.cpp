// Help and usage text of a command, and the help lines of flags.

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "cli/flag_parser.h"

namespace orvak::cli {
namespace {

// Narrowest name column in the list of subcommands; longer names widen it through `namePadding`.
constexpr std::size_t kMinNamePadding = 11;

// Works on its own copy and removes trailing whitespace only; text made up of whitespace becomes
// empty.
std::string trimTrailingSpace(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
        text.pop_back();
    }
    return text;
}

// The value name shown after a flag and its usage text: a `quoted` word in the usage names the
// value, otherwise the type does.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
    // With the usage "clone `url` first" the result is the name "url" and the text "clone url
    // first". A single unpaired backquote is left in the text and the type supplies the name.
    const std::string& usage = flag.usage();
    const auto open = usage.find('`');
    if (open != std::string::npos) {
        const auto close = usage.find('`', open + 1);
        if (close != std::string::npos) {
            std::string name = usage.substr(open + 1, close - open - 1);
            return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
        }
    }
    // Both integer types read "int" in help, although `typeName` tells them apart. A bool has an
    // empty type name, so no value name follows its flag.
    std::string name = flag.type() == FlagType::Int64 ? "int" : flag.typeName();
    return {name, usage};
}

// Decides whether help leaves out the "(default ...)" note. It compares the default as text, so
// these literals must stay in step with what `Flag::defaultText` returns for each type.
bool defaultIsZero(const Flag& flag) {
    const std::string text = flag.defaultText();
    switch (flag.type()) {
        case FlagType::String:
            return text.empty();
        case FlagType::Int:
        case FlagType::Int64:
            return text == "0";
        case FlagType::Bool:
            return text == "false";
        case FlagType::StringArray:
            return text == "[]";
    }
    return false;
}

// Measures the siblings of `command`, not its children, so every child of one parent gets the same
// width and the descriptions line up. Hidden siblings are skipped; a command without a parent gets
// the minimum.
std::size_t namePadding(const Command& command) {
    std::size_t padding = kMinNamePadding;
    if (const Command* parent = command.parent()) {
        for (const auto& sibling : parent->commands()) {
            if (!sibling->hidden) padding = std::max(padding, sibling->name().size());
        }
    }
    return padding;
}

// "help" is listed even when hidden. Any other command must be visible and either run itself or
// lead to an available subcommand, so an empty group does not appear.
bool listedInHelp(const Command& command) {
    return command.name() == "help" ||
           (!command.hidden && (command.runnable() || command.hasAvailableSubCommands()));
}

}  // namespace

// The list is taken by value, so sorting it leaves the caller's order alone. Two passes are
// needed: the first builds each flag's left part and finds the widest, the second pads them all to
// that width.
std::string flagUsages(std::vector<const Flag*> flags) {
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    struct Line {
        std::string head;
        std::string usage;
    };
    std::vector<Line> lines;
    std::size_t width = 0;
    for (const Flag* flag : flags) {
        Line line;
        line.head = flag->shorthand() != '\0'
                        ? fmt::format("  -{}, --{}", flag->shorthand(), flag->name())
                        : fmt::format("      --{}", flag->name());
        auto [valueName, usage] = unquoteUsage(*flag);
        if (!valueName.empty()) line.head += " " + valueName;
        line.usage = std::move(usage);
        if (!defaultIsZero(*flag)) {
            // Only a single string default is quoted; numbers, booleans and lists are shown as
            // `defaultText` gives them.
            line.usage += flag->type() == FlagType::String
                              ? fmt::format(" (default {})", quote(flag->defaultText()))
                              : fmt::format(" (default {})", flag->defaultText());
        }
        // The extra 1 keeps `width` above every head's size, so the unsigned subtraction in the
        // padding below cannot wrap.
        width = std::max(width, line.head.size() + 1);
        lines.push_back(std::move(line));
    }
    std::string text;
    // Usage text starts at column `width + 2`. With "  -h, --help" (12 characters) and "
    // --repo string" (19), `width` is 20 and both texts start after 22 characters. Continuation
    // lines of a usage text with newlines are indented by the same amount.
    const std::string indent(width + 2, ' ');
    for (const Line& line : lines) {
        std::string usage;
        for (const char c : line.usage) {
            usage += c;
            if (c == '\n') usage += indent;
        }
        text += line.head + " " + std::string(width - line.head.size(), ' ') + " " + usage + "\n";
    }
    return text;
}

// Each section opens with its own blank line and ends without a newline, so absent sections leave
// no gap; the single final newline is added at the return.
std::string Command::usageText() const {
    std::string text = "Usage:";
    const bool subCommands = hasAvailableSubCommands();
    if (runnable()) text += "\n  " + useLine();
    if (subCommands) text += "\n  " + commandPath() + " [command]";
    if (!aliases.empty()) {
        text += "\n\nAliases:\n  " + name();
        for (const auto& alias : aliases) text += ", " + alias;
    }
    if (subCommands) {
        text += "\n\nAvailable Commands:";
        for (const Command* child : sortedCommands()) {
            if (!listedInHelp(*child)) continue;
            text +=
                fmt::format("\n  {:<{}} {}", child->name(), namePadding(*child), child->shortHelp);
        }
    }
    // The command's own persistent flags belong with its local ones here; those coming from its
    // ancestors go under "Global Flags". The pointers stay owned by the flag sets.
    std::vector<const Flag*> local;
    for (const auto& flag : flags().all()) local.push_back(flag.get());
    for (const auto& flag : persistentFlags().all()) local.push_back(flag.get());
    // `flagUsages` ends in a newline, which is trimmed so that the next section's blank line is
    // not doubled.
    if (!local.empty()) text += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(local));
    const std::vector<const Flag*> inherited = inheritedFlags(*this);
    if (!inherited.empty())
        text += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagUsages(inherited));
    if (subCommands) {
        text += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                            commandPath());
    }
    return text + "\n";
}

// The long description replaces the short one rather than following it. A command that neither
// runs nor has subcommands gets its description alone, without usage.
std::string Command::helpText() const {
    std::string text;
    const std::string description = trimTrailingSpace(longHelp.empty() ? shortHelp : longHelp);
    if (!description.empty()) text += description + "\n\n";
    if (runnable() || !commands().empty()) text += usageText();
    return text;
}

}  // namespace orvak::cli
