/*
 * Works out what could come next on a partly typed command line and produces the shell scripts
 * that ask for it. A shell script passes the words up to the cursor to the program, and
 * completionCandidates treats the last as being typed and the rest as finished. The finished words
 * are walked down the command tree to a Position, which decides whether flag names, subcommand
 * names or nothing is offered. Candidates go back one per line, with a tab before a description,
 * and the scripts rely on that format.
 */
#include "cli/completion.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "cli/flag_parser.h"

namespace orvak::cli {
namespace {

// Only the description's first line is kept, because the scripts read one candidate per line:
// "list" with "List runs\nMore" gives "list", a tab and "List runs".
std::string candidate(std::string name, const std::string& description, bool descriptions) {
    std::string line = std::move(name);
    if (descriptions && !description.empty()) {
        std::string oneLine = description.substr(0, description.find('\n'));
        line += "\t" + oneLine;
    }
    return line;
}

// The command that the completed words lead to, and whether the word being typed is a flag's value.
struct Position {
    const Command* command;
    bool expectsFlagValue = false;
    bool afterDoubleDash = false;
    bool sawArgument = false;  // subcommands are offered only before the first positional argument
};

// Follows completed words without setting any flag. For {"ci", "--repo"}, where ci is a group and
// --repo takes a string, it ends at ci with expectsFlagValue set.
Position walk(const Command& root, const std::vector<std::string>& prior) {
    Position position{&root};
    bool inHelp = false;
    for (std::size_t i = 0; i < prior.size(); ++i) {
        const std::string& word = prior[i];
        if (position.afterDoubleDash) continue;
        if (word == "--") {
            position.afterDoubleDash = true;
            continue;
        }
        if (word.size() >= 2 && word[0] == '-') {
            // A value attached with '=' is complete in this word, so the next word is not its
            // value.
            if (word.find('=') != std::string::npos) continue;
            const bool isLong = word[1] == '-';
            if (!isLong && word.size() > 2) continue;
            const std::vector<Flag*> flags = flagView(*position.command);
            const auto match = std::find_if(flags.begin(), flags.end(), [&](const Flag* flag) {
                return isLong ? flag->name() == std::string_view(word).substr(2)
                              : flag->shorthand() == word[1];
            });
            if (match != flags.end() && (*match)->type() != FlagType::Bool) {
                // The flag is the last finished word, so the word being typed is its value.
                // Otherwise the value is already among the finished words and is skipped, so that
                // it is not looked up as a command name.
                if (i + 1 == prior.size()) {
                    position.expectsFlagValue = true;
                } else {
                    ++i;
                }
            }
            continue;
        }
        const Command* next = position.sawArgument ? nullptr : position.command->findChild(word);
        if (next == nullptr) {
            position.sawArgument = true;
            continue;
        }
        // Only the first help directly under the root is passed over, leaving the position at the
        // root: {"help", "ci"} ends at ci, while {"help", "help"} ends at the help command itself.
        if (!inHelp && next->name() == "help" && next->parent() == &root) {
            inHelp = true;  // `help <path>` completes the path of commands again from the root
            continue;
        }
        position.command = next;
    }
    return position;
}

}  // namespace

std::vector<std::string> completionCandidates(const Command& root,
                                              const std::vector<std::string>& words,
                                              bool descriptions) {
    const std::string typed = words.empty() ? std::string() : words.back();
    const std::vector<std::string> prior(words.begin(),
                                         words.empty() ? words.end() : words.end() - 1);
    const Position position = walk(root, prior);
    std::vector<std::string> candidates;
    // No candidates are offered for a flag's value, nor below a command that receives its words
    // unparsed.
    if (position.expectsFlagValue || position.command->disableFlagParsing) return candidates;
    if (!typed.empty() && typed[0] == '-') {
        if (position.afterDoubleDash) return candidates;
        std::vector<const Flag*> flags;
        for (const Flag* flag : flagView(*position.command)) flags.push_back(flag);
        std::sort(flags.begin(), flags.end(),
                  [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
        for (const Flag* flag : flags) {
            const std::string longName = "--" + flag->name();
            if (hasPrefix(longName, typed))
                candidates.push_back(candidate(longName, flag->usage(), descriptions));
            if (flag->shorthand() != '\0') {
                const std::string shortName = std::string("-") + flag->shorthand();
                // A shorthand is a complete word of two characters, so it matches only a lone "-"
                // or itself; typing "--" leaves just long names.
                if (typed == "-" || typed == shortName) {
                    candidates.push_back(candidate(shortName, flag->usage(), descriptions));
                }
            }
        }
        return candidates;
    }
    if (position.sawArgument || position.afterDoubleDash) return candidates;
    for (const Command* child : position.command->sortedCommands()) {
        // A command that can neither run nor lead to an available subcommand is left out, as is a
        // hidden one.
        const bool listed =
            !child->hidden && (child->runnable() || child->hasAvailableSubCommands());
        if (listed && hasPrefix(child->name(), typed)) {
            candidates.push_back(candidate(child->name(), child->shortHelp, descriptions));
        }
    }
    return candidates;
}

std::string bashCompletionScript(std::string_view program, bool descriptions) {
    (void)descriptions;  // bash shows no descriptions
    // The text is a fmt pattern, so braces meant for the shell are doubled. The slice takes
    // COMP_CWORD words from index 1: for "prog ci li" COMP_CWORD is 2, giving "ci" and "li". An
    // empty current word is passed too. With no candidates, "-o default" falls back to the shell's
    // own completion.
    return fmt::format(R"(# bash completion for {0}
# Load it with: source <({0} completion bash)

__{0}_complete() {{
    local -a words=("${{COMP_WORDS[@]:1:COMP_CWORD}}")
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n "$line" ]] && COMPREPLY+=("$line")
    done < <("${{COMP_WORDS[0]}}" __completeNoDesc "${{words[@]}}" 2>/dev/null)
}}

complete -o default -F __{0}_complete {0}
)",
                       program);
}

std::string zshCompletionScript(std::string_view program, bool descriptions) {
    // Colons in a name are escaped because _describe splits name and description at a colon. The
    // closing test tells an autoloaded script, which must complete at once, from a sourced one,
    // which only registers the function.
    return fmt::format(R"(#compdef {0}
# zsh completion for {0}
# Load it with: source <({0} completion zsh); compdef _{0} {0}

_{0}() {{
    local -a lines candidates
    local line name desc
    lines=("${{(@f)$("${{words[1]}}" {1} "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    for line in "${{lines[@]}}"; do
        [[ -z "$line" ]] && continue
        name="${{line%%$'\t'*}}"
        desc=""
        [[ "$line" == *$'\t'* ]] && desc="${{line#*$'\t'}}"
        name="${{name//:/\\:}}"
        if [[ -n "$desc" ]]; then
            candidates+=("${{name}}:${{desc}}")
        else
            candidates+=("${{name}}")
        fi
    done
    if (( ${{#candidates}} )); then
        _describe '{0}' candidates
    else
        _files
    fi
}}

if [ "$funcstack[1]" = "_{0}" ]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)",
                       program, descriptions ? "__complete" : "__completeNoDesc");
}

std::string fishCompletionScript(std::string_view program, bool descriptions) {
    // Fish itself splits a candidate from its description at the tab, so lines are passed on
    // unchanged. Earlier completions for the program are erased first, and -f turns file names
    // off.
    return fmt::format(R"(# fish completion for {0}
# Load it with: {0} completion fish | source

function __{0}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] {1} $tokens[2..-1] $current 2>/dev/null
end

complete -c {0} -e
complete -c {0} -f -a '(__{0}_complete)'
)",
                       program, descriptions ? "__complete" : "__completeNoDesc");
}

}  // namespace orvak::cli
