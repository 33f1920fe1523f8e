/*
 * Builds the command tree that the command-line tests run, from the leaves up: each command gets
 * its flags, argument rule and action, and is then moved into its parent, so the returned root
 * owns everything. Most actions come from one helper that writes the command path and arguments
 * into the caller's Seen. The actions hold that object by reference, so it has to outlive the
 * tree. Tests run the root and then read the Seen to learn which command ran and with what.
 */
#include "test_tree.h"

namespace orvak::cli::testing {
namespace {

// The returned action overwrites both fields, so `seen` shows the latest recorded run. A run that
// fails before its action leaves the earlier contents in place.
Action recorder(Seen& seen) {
    return [&seen](Command& command, const std::vector<std::string>& args) -> Result<void> {
        seen.path = command.commandPath();
        seen.args = args;
        return ok();
    };
}

}  // namespace

std::unique_ptr<Command> makeTree(Seen& seen) {
    auto root = std::make_unique<Command>("tool", "A test tool");

    // The first word of the usage line is the name by which the command is found. The rest,
    // "<name>", is help text, and the actual limit on arguments is set by exactArgs below.
    auto greet = std::make_unique<Command>("greet <name>", "Greet somebody",
                                           "Greet somebody by name.\nTwice if asked.");
    greet->args = exactArgs(1);
    greet->flags().addString("greeting", "Hello", "the greeting word").withShorthand('g');
    greet->flags().addInt("times", 1, "how many times").withShorthand('n');
    greet->flags().addBool("loud", false, "shout");
    greet->flags().addStrings("tag", {}, "a tag (repeatable)");
    greet->flags().addInt64("big", 0, "a big number");
    greet->flags().addBool("verbose", false, "talk more").withShorthand('v');
    greet->action = recorder(seen);
    root->addCommand(std::move(greet));

    auto group = std::make_unique<Command>("group", "A group of things");
    // Persistent flags also apply to the subcommands of `group`, where help lists them as global
    // flags.
    group->persistentFlags().addString("host", "example.org", "the host to talk to");
    group->persistentFlags().addBool("debug", false, "debug output");
    auto list = std::make_unique<Command>("list", "List things");
    list->aliases = {"ls"};
    list->flags().addInt("limit", 30, "at most this many");
    list->action = recorder(seen);
    group->addCommand(std::move(list));
    auto show = std::make_unique<Command>("show <id> [field]", "Show one thing");
    show->args = rangeArgs(1, 2);
    show->action = recorder(seen);
    group->addCommand(std::move(show));
    auto bare = std::make_unique<Command>("bare", "Takes nothing");
    bare->args = noArgs();
    bare->action = recorder(seen);
    group->addCommand(std::move(bare));
    // Has a child but no action of its own, which makes it a pure group one level down.
    auto nested = std::make_unique<Command>("nested", "A nested group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->action = recorder(seen);
    nested->addCommand(std::move(leaf));
    group->addCommand(std::move(nested));
    root->addCommand(std::move(group));

    auto failing = std::make_unique<Command>("fail", "Always fails");
    // Does not touch `seen`, so a test can tell this failure apart from a recorded run.
    failing->action = [](Command&, const std::vector<std::string>&) -> Result<void> {
        return fail("boom");
    };
    root->addCommand(std::move(failing));

    auto create = std::make_unique<Command>("create", "Create a thing");
    // The defaults of the two required flags are empty strings, the same as for the optional
    // `--body`, so a missing flag cannot be told from its value alone.
    create->flags().addString("title", "", "title of the thing").markRequired();
    create->flags().addString("kind", "", "kind of the thing").markRequired();
    create->flags().addString("body", "", "body of the thing");
    create->action = recorder(seen);
    root->addCommand(std::move(create));

    auto status = std::make_unique<Command>("status", "Show the status");
    status->action = recorder(seen);
    root->addCommand(std::move(status));
    return root;
}

}  // namespace orvak::cli::testing
