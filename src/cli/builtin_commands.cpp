/*
 * Fits a command tree with help, shell completion and version support. addBuiltinCommands hangs
 * new children on the root, and their actions climb back through self.root() when they run, so
 * they see the tree as it is then. addHelpFlags walks the tree recursively, while addVersionFlag
 * touches the root alone; both take a shorthand only if no flag in the list from flagView holds
 * it. Call addBuiltinCommands before addHelpFlags if the built-in commands are to get a help flag
 * as well.
 */
#include "cli/builtin_commands.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cli/completion.h"
#include "cli/flag_parser.h"

namespace orvak::cli {
namespace {

// Go's %#q of a list of words: [`a` `b`].
std::string backquotedList(const std::vector<std::string>& words) {
    // The words are joined as they stand, without escaping, so a backquote inside a word appears
    // unchanged.
    std::string text = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += "`" + words[i] + "`";
    }
    return text + "]";
}

// The program name is formatted into the long help now, so a later change to the root's use does
// not reach this text. The action, in contrast, looks up the root each time it runs.
std::unique_ptr<Command> makeHelpCommand(const Command& root) {
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        fmt::format("Help provides help for any command in the application.\n"
                    "Simply type {} help [path to command] for full details.",
                    root.name()));
    help->action = [](Command& self, const std::vector<std::string>& args) -> Result<void> {
        Command& top = self.root();
        FoundCommand found = findCommand(top, args);
        // The root is itself a valid topic, so landing on it means an unknown topic only when
        // words other than flags are left over. If a deeper command was found, leftover words are
        // ignored and that command's help is printed.
        const bool unknown = found.command == &top && !stripFlags(top, found.args).empty();
        if (unknown) {
            self.err() << "Unknown help topic " << backquotedList(args) << "\n" << top.usageText();
            // An unknown topic is reported on err() but still returns ok, so the caller sees no
            // failure.
            return ok();
        }
        self.out() << found.command->helpText();
        return ok();
    };
    return help;
}

using ScriptMaker = std::string (*)(std::string_view, bool);

// The shells differ only in the generator function and the long help; the flag, the argument rule
// and the action are shared. The generator is a plain function pointer, so the lambda can capture
// it by value.
std::unique_ptr<Command> makeShellCommand(const std::string& shell, ScriptMaker script,
                                          std::string longHelp) {
    auto command = std::make_unique<Command>(
        shell, fmt::format("Generate the autocompletion script for {}", shell),
        std::move(longHelp));
    command->args = noArgs();
    command->flags().addBool("no-descriptions", false, "disable completion descriptions");
    command->action = [script](Command& self, const std::vector<std::string>&) -> Result<void> {
        // The flag turns descriptions off while the generator's argument turns them on, hence the
        // negation: without the flag the generator receives true.
        self.out() << script(self.root().name(), !self.flagBool("no-descriptions"));
        return ok();
    };
    return command;
}

std::unique_ptr<Command> makeCompletionCommand(const Command& root) {
    const std::string program = root.name();
    auto completion = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                    "See each sub-command's help for details on how to use the generated script.\n",
                    program));
    completion->args = noArgs();
    // The numbered field {0} lets the one program argument fill several places in the text; each
    // plain {} would ask for an argument of its own.
    completion->addCommand(makeShellCommand(
        "bash", bashCompletionScript,
        fmt::format(
            "Generate the autocompletion script for the bash shell.\n\n"
            "To load completions in your current shell session:\n\n"
            "\tsource <({0} completion bash)\n\n"
            "To load completions for every new session, write the output to\n"
            "~/.local/share/bash-completion/completions/{0} (or /etc/bash_completion.d/{0}).\n\n"
            "You will need to start a new shell for this setup to take effect.\n",
            program)));
    completion->addCommand(makeShellCommand(
        "zsh", zshCompletionScript,
        fmt::format("Generate the autocompletion script for the zsh shell.\n\n"
                    "If shell completion is not already enabled in your environment you will need\n"
                    "to enable it. You can execute the following once:\n\n"
                    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
                    "To load completions in your current shell session:\n\n"
                    "\tsource <({0} completion zsh)\n\n"
                    "To load completions for every new session, write the output to a file named\n"
                    "_{0} in a directory of your $fpath.\n\n"
                    "You will need to start a new shell for this setup to take effect.\n",
                    program)));
    completion->addCommand(makeShellCommand(
        "fish", fishCompletionScript,
        fmt::format("Generate the autocompletion script for the fish shell.\n\n"
                    "To load completions in your current shell session:\n\n"
                    "\t{0} completion fish | source\n\n"
                    "To load completions for every new session, execute once:\n\n"
                    "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
                    "You will need to start a new shell for this setup to take effect.\n",
                    program)));
    return completion;
}

std::unique_ptr<Command> makeCompleteCommand(const std::string& name, bool descriptions) {
    auto complete = std::make_unique<Command>(
        name + " [command-line]",
        "Request shell completion choices for the specified command-line");
    complete->hidden = true;
    // The words to complete may contain flags that belong to another command or are only half
    // typed, so they must reach completionCandidates as they were given.
    complete->disableFlagParsing = true;
    complete->action = [descriptions](Command& self,
                                      const std::vector<std::string>& args) -> Result<void> {
        for (const auto& line : completionCandidates(self.root(), args, descriptions))
            self.out() << line << "\n";
        return ok();
    };
    return complete;
}

}  // namespace

void addBuiltinCommands(Command& root) {
    // This test has to come before the additions, since help itself would make the list non-empty.
    // A second call on the same root adds nothing, because the lookups below then find the
    // commands of the first.
    if (root.commands().empty()) return;
    // findChild matches aliases too, so a program command with the alias help also keeps the
    // built-in one out.
    if (root.findChild("help") == nullptr) root.addCommand(makeHelpCommand(root));
    if (root.findChild("completion") == nullptr) root.addCommand(makeCompletionCommand(root));
    if (root.findChild("__complete") == nullptr)
        root.addCommand(makeCompleteCommand("__complete", true));
    if (root.findChild("__completeNoDesc") == nullptr) {
        root.addCommand(makeCompleteCommand("__completeNoDesc", false));
    }
}

// Handles a command before its children. One that disables flag parsing gets no help flag, but the
// recursion still visits the commands below it.
void addHelpFlags(Command& command) {
    if (!command.disableFlagParsing && command.flags().find("help") == nullptr) {
        const std::vector<Flag*> flags = flagView(command);
        const bool shorthandFree = std::none_of(
            flags.begin(), flags.end(), [](const Flag* flag) { return flag->shorthand() == 'h'; });
        Flag& help = command.flags().addBool("help", false, "help for " + command.name());
        // When another flag in the view already uses h, the help flag is still added and answers
        // to its long name alone.
        if (shorthandFree) help.withShorthand('h');
    }
    for (const auto& child : command.commands()) addHelpFlags(*child);
}

void addVersionFlag(Command& root) {
    // The version has to be set before this runs; setting it later adds no flag.
    if (root.version.empty() || root.flags().find("version") != nullptr) return;
    const std::vector<Flag*> flags = flagView(root);
    const bool shorthandFree = std::none_of(
        flags.begin(), flags.end(), [](const Flag* flag) { return flag->shorthand() == 'v'; });
    Flag& version = root.flags().addBool("version", false, "version for " + root.name());
    if (shorthandFree) version.withShorthand('v');
}

}  // namespace orvak::cli
