/*
 * Turns command-line words into a command, flag values and positional arguments. findCommand first
 * walks down the tree, removing command names and leaving flags in place. parseFlags then goes
 * over the remaining words with the flags of the command found, writes values into the Flag
 * objects and returns the positional words. The flags come from flagView, whose pointers refer to
 * objects owned by the command tree, so the tree must outlive them.
 */
#include "cli/flag_parser.h"

#include <algorithm>

#include "base/text.h"
#include "cli/command.h"

namespace orvak::cli {
namespace {

Flag* findByName(const std::vector<Flag*>& flags, std::string_view name) {
    for (Flag* flag : flags) {
        if (flag->name() == name) return flag;
    }
    return nullptr;
}

Flag* findByShorthand(const std::vector<Flag*>& flags, char letter) {
    for (Flag* flag : flags) {
        if (flag->shorthand() == letter) return flag;
    }
    return nullptr;
}

// Escapes the quote and the backslash, so a single quote is shown as '\'' in the shorthand errors.
std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '\\') return "'\\\\'";
    return std::string("'") + c + "'";
}

// Puts the offending text and the flag's spellings around the conversion error, so that every way
// of writing a value in parseFlags fails with the same wording.
Result<void> setValue(Flag& flag, std::string_view value) {
    auto result = flag.set(value);
    if (!result) {
        const std::string flagName = flag.shorthand() != '\0'
                                         ? fmt::format("-{}, --{}", flag.shorthand(), flag.name())
                                         : fmt::format("--{}", flag.name());
        return fail("invalid argument {} for {} flag: {}", quote(value), quote(flagName),
                    result.error().message());
    }
    return ok();
}

}  // namespace

std::vector<Flag*> flagView(const Command& command) {
    std::vector<Flag*> view;
    const auto addAll = [&view](const FlagSet& set) {
        for (const auto& flag : set.all()) {
            // The first flag of a name wins. Sets are added from the nearest outwards, which is
            // what makes a nearer flag hide a farther one.
            if (findByName(view, flag->name()) == nullptr) view.push_back(flag.get());
        }
    };
    addAll(command.flags());
    for (const Command* node = &command; node != nullptr; node = node->parent()) {
        addAll(node->persistentFlags());
    }
    return view;
}

std::vector<const Flag*> inheritedFlags(const Command& command) {
    std::vector<Flag*> own;
    for (const auto& flag : command.flags().all()) own.push_back(flag.get());
    for (const auto& flag : command.persistentFlags().all()) own.push_back(flag.get());
    std::vector<const Flag*> inherited;
    for (const Command* node = command.parent(); node != nullptr; node = node->parent()) {
        for (const auto& flag : node->persistentFlags().all()) {
            const auto sameName = [&flag](const Flag* other) {
                return other->name() == flag->name();
            };
            // A flag redefined by the command itself is not inherited, and one already taken from
            // a nearer ancestor is not listed twice.
            if (std::none_of(own.begin(), own.end(), sameName) &&
                std::none_of(inherited.begin(), inherited.end(), sameName)) {
                inherited.push_back(flag.get());
            }
        }
    }
    return inherited;
}

// Values are set as the words are read, so flags before a faulty word keep their new values when
// an error is returned. Repeated flags are set once per use, in order.
Result<std::vector<std::string>> parseFlags(const std::vector<Flag*>& flags,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& word = args[i++];
        if (word == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                              args.end());
            break;
        }
        // A lone "-" and an empty word are positional arguments.
        if (word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            const std::string_view body = std::string_view(word).substr(2);
            if (body.empty() || body[0] == '-' || body[0] == '=')
                return fail("bad flag syntax: {}", word);
            const auto equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            Flag* flag = findByName(flags, name);
            if (flag == nullptr) return fail("unknown flag: --{}", name);
            if (equals != std::string_view::npos) {
                if (auto set = setValue(*flag, body.substr(equals + 1)); !set)
                    return fail(set.error());
            } else if (flag->type() == FlagType::Bool) {
                if (auto set = setValue(*flag, "true"); !set) return fail(set.error());
            } else if (i < args.size()) {
                // The next word is taken as the value whatever it looks like: "--repo -x" sets
                // repo to "-x". A bool never takes it, so "--all false" sets true and leaves
                // "false" positional.
                if (auto set = setValue(*flag, args[i++]); !set) return fail(set.error());
            } else {
                return fail("flag needs an argument: {}", word);
            }
            continue;
        }
        std::string_view shorthands = std::string_view(word).substr(1);
        // Each round handles one letter. With bools a and b and an int n, "-abn5" sets a and
        // leaves "bn5", sets b and leaves "n5", then gives "5" to n. Only a bool without '='
        // leaves letters for another round.
        while (!shorthands.empty()) {
            const char letter = shorthands[0];
            Flag* flag = findByShorthand(flags, letter);
            if (flag == nullptr) {
                return fail("unknown shorthand flag: {} in -{}", quoteChar(letter), shorthands);
            }
            std::string_view value;
            std::string_view rest;
            // At least one character must follow the '=': "-n=5" gives "5", but for a non-bool
            // flag "-n=" falls through and gives "=".
            if (shorthands.size() > 2 && shorthands[1] == '=') {
                value = shorthands.substr(2);
            } else if (flag->type() == FlagType::Bool) {
                value = "true";
                rest = shorthands.substr(1);
            } else if (shorthands.size() > 1) {
                value = shorthands.substr(1);
            } else if (i < args.size()) {
                value = args[i++];
            } else {
                return fail("flag needs an argument: {} in -{}", quoteChar(letter), shorthands);
            }
            if (auto set = setValue(*flag, value); !set) return fail(set.error());
            shorthands = rest;
        }
    }
    return positional;
}

namespace {

// Positions of the positional words of `args` for `command` (flags and their values skipped).
std::vector<std::size_t> positionalIndices(const Command& command,
                                           const std::vector<std::string>& args) {
    const std::vector<Flag*> flags = flagView(command);
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Words after "--" are never command names, so the search ends here.
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-') {
            indices.push_back(i);
            continue;
        }
        if (word.find('=') != std::string::npos) continue;
        const bool isLong = word[1] == '-';
        if (!isLong && word.size() > 2) continue;  // grouped or attached shorthands
        const Flag* flag = isLong ? findByName(flags, std::string_view(word).substr(2))
                                  : findByShorthand(flags, word[1]);
        // An unknown flag is assumed to take a value. It may belong to a command further down: in
        // "--num 5 list", with num declared on list, the root skips "5" and still finds list.
        if (flag == nullptr || flag->type() != FlagType::Bool) ++i;
    }
    return indices;
}

}  // namespace

std::vector<std::string> stripFlags(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const std::size_t i : positionalIndices(command, args)) words.push_back(args[i]);
    return words;
}

// Each round looks up the first positional word among the current command's children. With a
// string flag repo on the root, {"--repo", "x", "ci", "list"} loses "ci" and then "list", and
// {"--repo", "x"} is left for parseFlags. The first word that names no child stays as an argument.
FoundCommand findCommand(Command& root, const std::vector<std::string>& args) {
    Command* current = &root;
    std::vector<std::string> rest = args;
    while (!current->disableFlagParsing) {
        // Computed again after each step, because the command just entered can know flags its
        // parent did not.
        const std::vector<std::size_t> indices = positionalIndices(*current, rest);
        if (indices.empty()) break;
        Command* next = current->findChild(rest[indices[0]]);
        if (next == nullptr) break;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(indices[0]));
        current = next;
    }
    return {current, std::move(rest)};
}

}  // namespace orvak::cli
