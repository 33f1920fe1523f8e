/*
 * Turns a flat list of declarations into a command tree. Factory functions make plain FlagSpec and
 * CommandSpec values, chained setters fill them in, and buildCommandTree sorts the specs by depth,
 * makes a Command from each and attaches it under its parent path. The setters are &&-qualified:
 * they change a temporary and return it by move, so a named spec has to be passed through
 * std::move to be chained. An undeclared parent or a repeated command comes back as an error
 * Result.
 */
#include "cli/command_spec.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"

namespace orvak::cli {
namespace {

FlagSpec flagOf(std::string name, FlagType type, std::string usage) {
    FlagSpec flag;
    flag.name = std::move(name);
    flag.type = type;
    flag.usage = std::move(usage);
    return flag;
}

// Each type reads its own default field, except that Int and Int64 share defaultInteger. The
// address of the stored flag is kept so that shorthand and required are applied in one place, on
// the stored flag itself.
void defineFlag(FlagSet& flags, const FlagSpec& spec) {
    Flag* flag = nullptr;
    switch (spec.type) {
        case FlagType::String:
            flag = &flags.addString(spec.name, spec.defaultString, spec.usage);
            break;
        case FlagType::Int:
            // intFlag fills defaultInteger from an int, so the cast loses nothing for flags made
            // that way.
            flag = &flags.addInt(spec.name, static_cast<int>(spec.defaultInteger), spec.usage);
            break;
        case FlagType::Int64:
            flag = &flags.addInt64(spec.name, spec.defaultInteger, spec.usage);
            break;
        case FlagType::Bool:
            flag = &flags.addBool(spec.name, spec.defaultBoolean, spec.usage);
            break;
        case FlagType::StringArray:
            flag = &flags.addStrings(spec.name, spec.defaultStrings, spec.usage);
            break;
    }
    if (spec.shorthand != '\0') flag->withShorthand(spec.shorthand);
    if (spec.required) flag->markRequired();
}

// Takes the spec by value so its strings can be moved out. The parent path is not read here;
// placing the command is left to buildCommandTree.
std::unique_ptr<Command> commandOf(CommandSpec spec) {
    auto command = std::make_unique<Command>(std::move(spec.use), std::move(spec.summary),
                                             std::move(spec.description));
    command->aliases = std::move(spec.aliases);
    command->args = std::move(spec.args);
    command->action = std::move(spec.action);
    command->hidden = spec.hidden;
    command->disableFlagParsing = spec.disableFlagParsing;
    for (const FlagSpec& flag : spec.flags) {
        // Inherited flags go into the persistent set, the one that lookupFlag searches in
        // ancestors.
        defineFlag(flag.inherited ? command->persistentFlags() : command->flags(), flag);
    }
    return command;
}

// Counts the words of a parent path: an empty path gives 0, "pr" gives 1 and "ci workflow" gives
// 2. Words must be separated by single blanks, since every blank counts.
std::size_t depth(const std::string& parent) {
    return parent.empty()
               ? 0
               : 1 + static_cast<std::size_t>(std::count(parent.begin(), parent.end(), ' '));
}

}  // namespace

// The result is a new value moved out of the temporary, not a reference to it, so it outlives the
// expression that built it.
FlagSpec FlagSpec::withShorthand(char letter) && {
    shorthand = letter;
    return std::move(*this);
}

FlagSpec FlagSpec::markRequired() && {
    required = true;
    return std::move(*this);
}

FlagSpec FlagSpec::inheritedBySubcommands() && {
    inherited = true;
    return std::move(*this);
}

FlagSpec stringFlag(std::string name, std::string defaultValue, std::string usage) {
    FlagSpec flag = flagOf(std::move(name), FlagType::String, std::move(usage));
    flag.defaultString = std::move(defaultValue);
    return flag;
}

FlagSpec intFlag(std::string name, int defaultValue, std::string usage) {
    FlagSpec flag = flagOf(std::move(name), FlagType::Int, std::move(usage));
    flag.defaultInteger = defaultValue;
    return flag;
}

FlagSpec int64Flag(std::string name, std::int64_t defaultValue, std::string usage) {
    FlagSpec flag = flagOf(std::move(name), FlagType::Int64, std::move(usage));
    flag.defaultInteger = defaultValue;
    return flag;
}

FlagSpec boolFlag(std::string name, bool defaultValue, std::string usage) {
    FlagSpec flag = flagOf(std::move(name), FlagType::Bool, std::move(usage));
    flag.defaultBoolean = defaultValue;
    return flag;
}

FlagSpec stringsFlag(std::string name, std::vector<std::string> defaultValue, std::string usage) {
    FlagSpec flag = flagOf(std::move(name), FlagType::StringArray, std::move(usage));
    flag.defaultStrings = std::move(defaultValue);
    return flag;
}

CommandSpec command(std::string parent, std::string use, std::string summary) {
    CommandSpec spec;
    spec.parent = std::move(parent);
    spec.use = std::move(use);
    spec.summary = std::move(summary);
    return spec;
}

// Nothing marks the result as a group. Any declared command can serve as a parent, with or without
// an action.
CommandSpec group(std::string parent, std::string use, std::string summary) {
    return command(std::move(parent), std::move(use), std::move(summary));
}

CommandSpec CommandSpec::describedAs(std::string text) && {
    description = std::move(text);
    return std::move(*this);
}

CommandSpec CommandSpec::alsoCalled(std::string alias) && {
    aliases.push_back(std::move(alias));
    return std::move(*this);
}

CommandSpec CommandSpec::accepting(ArgRule rule) && {
    args = std::move(rule);
    return std::move(*this);
}

CommandSpec CommandSpec::withFlags(std::vector<FlagSpec> more) && {
    // Appends, so repeated calls in a chain add up and the flags keep their order, whereas
    // describedAs, accepting and running replace what was set before.
    flags.insert(flags.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
    return std::move(*this);
}

CommandSpec CommandSpec::running(Action handler) && {
    action = std::move(handler);
    return std::move(*this);
}

CommandSpec CommandSpec::running(Result<void> (*handler)(Command&)) && {
    // Adapts a handler without an argument list to the Action signature. The positional arguments
    // are dropped silently, so a rule such as noArgs is needed if extra words should be an error.
    action = [handler](Command& self, const std::vector<std::string>&) { return handler(self); };
    return std::move(*this);
}

// Serves handlers that take a const Command; the flag getters and the output streams are all
// reachable through const methods.
CommandSpec CommandSpec::running(Result<void> (*handler)(const Command&)) && {
    action = [handler](Command& self, const std::vector<std::string>&) { return handler(self); };
    return std::move(*this);
}

void append(std::vector<CommandSpec>& specs, std::vector<CommandSpec> more) {
    specs.insert(specs.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
}

Result<std::unique_ptr<Command>> buildCommandTree(CommandSpec root,
                                                  std::vector<CommandSpec> commands) {
    // Groups before their members: a command's parent path has fewer words than its own.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const CommandSpec& a, const CommandSpec& b) {
                         // With equal depth the stable sort keeps declaration order, which is then
                         // the order of commands(). A spec with parent "" has depth 0 and one with
                         // parent "pr" depth 1, so pr is attached before pr view, however they
                         // were listed.
                         return depth(a.parent) < depth(b.parent);
                     });
    auto tree = commandOf(std::move(root));
    // Each group by its path below the root ("" is the root itself).
    std::map<std::string, Command*, std::less<>> groups{{"", tree.get()}};
    for (CommandSpec& spec : commands) {
        // Copied because the next line moves the whole spec away, while the path and the error
        // messages still need the parent.
        const std::string parent = spec.parent;
        std::unique_ptr<Command> command = commandOf(std::move(spec));
        // Built from name(), not from the full use: parent "pr" with use "view <number>" gives "pr
        // view". Aliases play no part, so a parent has to be written with the commands' real
        // names.
        const std::string path = parent.empty() ? command->name() : parent + " " + command->name();
        const auto group = groups.find(parent);
        // An early return destroys the partly built tree, which owns everything attached so far.
        if (group == groups.end()) {
            return fail("command {} is declared under {}, which no declaration makes", quote(path),
                        quote(parent));
        }
        // findChild looks at aliases as well, so a name equal to an earlier sibling's alias is
        // also refused.
        if (group->second->findChild(command->name()) != nullptr) {
            return fail("command {} is declared twice", quote(path));
        }
        // The command stays at the same address while siblings are added, so the raw pointer in
        // the map remains valid. Each command is entered, so later specs can name it as their
        // parent.
        groups.emplace(path, &group->second->addCommand(std::move(command)));
    }
    return tree;
}

}  // namespace orvak::cli
