// Running commands: argument rules, the error flow, unknown commands with suggestions, groups,
// aliases, persistent and required flags.

#include <gtest/gtest.h>

#include "test_tree.h"

namespace orvak::cli::testing {
namespace {

// One tree serves all the runs of a test, so flag values can be read from a command after the run
// that set them.
class ExecuteTest : public ::testing::Test {
protected:
    Seen seen;
    std::unique_ptr<Command> root = makeTree(seen);

    RunResult run(const std::vector<std::string>& args) { return runTree(*root, args); }
    // Walks down from the root one name at a time. Each name has to exist, since the result is
    // dereferenced at once; an empty path gives the root.
    Command& command(const std::vector<std::string>& path) {
        Command* node = root.get();
        for (const auto& name : path) node = node->findChild(name);
        return *node;
    }
};

TEST_F(ExecuteTest, FailingActionPrintsErrorUsageAndMessageAgain) {
    const RunResult result = run({"fail"});
    EXPECT_EQ(result.status, 1);
    // Usage printed because of an error belongs to the error stream, so that output piped
    // elsewhere stays empty.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: boom\n"
              "Usage:\n"
              "  tool fail [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help   help for fail\n"
              "\n"
              "boom\n");
}

// `failingPath` names the command whose usage must appear in the error, which the arguments alone
// don't give because they also hold values and flags.
struct RuleCase {
    std::vector<std::string> args;
    std::vector<std::string> failingPath;
    std::string message;
};

TEST_F(ExecuteTest, ArgumentRulesAndRequiredFlagsFailWithTheirMessages) {
    // A command that takes no arguments reports a leftover word as an unknown command, not as a
    // wrong count. Missing flags are gathered into one message: with neither given, "kind" and
    // "title" are both listed, and with --title given only "kind" is.
    const std::vector<RuleCase> cases = {
        {{"greet"}, {"greet"}, "accepts 1 arg(s), received 0"},
        {{"greet", "a", "b"}, {"greet"}, "accepts 1 arg(s), received 2"},
        {{"group", "show"}, {"group", "show"}, "accepts between 1 and 2 arg(s), received 0"},
        {{"group", "show", "1", "2", "3"},
         {"group", "show"},
         "accepts between 1 and 2 arg(s), received 3"},
        {{"group", "bare", "extra"},
         {"group", "bare"},
         "unknown command \"extra\" for \"tool group bare\""},
        {{"create"}, {"create"}, "required flag(s) \"kind\", \"title\" not set"},
        {{"create", "--title", "x"}, {"create"}, "required flag(s) \"kind\" not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The same shape as for a failing action: the message with "Error: ", the usage of the
        // command, a blank line and the bare message.
        EXPECT_EQ(result.err, "Error: " + c.message + "\n" + command(c.failingPath).usageText() +
                                  "\n" + c.message + "\n");
    }
}

TEST_F(ExecuteTest, AcceptedArgumentsReachTheAction) {
    // The alias "ls" is recorded under the real name, "tool group list". Flags and their values
    // are taken out first, so create sees no arguments at all.
    const std::vector<std::pair<std::vector<std::string>, Seen>> cases = {
        {{"greet", "bob"}, {"tool greet", {"bob"}}},
        {{"group", "show", "1", "title"}, {"tool group show", {"1", "title"}}},
        {{"group", "list", "a", "b", "c"}, {"tool group list", {"a", "b", "c"}}},
        {{"group", "ls"}, {"tool group list", {}}},
        {{"group", "bare"}, {"tool group bare", {}}},
        {{"group", "nested", "leaf", "x"}, {"tool group nested leaf", {"x"}}},
        {{"create", "--title", "t", "--kind", "k"}, {"tool create", {}}},
        {{"status", "extra", "words"}, {"tool status", {"extra", "words"}}},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Cleared before each run, so that what an earlier case recorded can't pass for this one.
        seen = {};
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(seen.path, expected.path);
        EXPECT_EQ(seen.args, expected.args);
    }
}

TEST_F(ExecuteTest, UnknownCommandAtTheRootSuggestsCloseNames) {
    // A near miss is suggested, such as "crate" for create or "fial" for fail, and so is each
    // command that starts with the word: "gr" gives greet and group. Case is ignored. "hel"
    // suggests nothing, although help can be run.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"frobnicate", ""},
        {"statu", "\n\nDid you mean this?\n\tstatus\n"},
        {"crate", "\n\nDid you mean this?\n\tcreate\n"},
        {"fial", "\n\nDid you mean this?\n\tfail\n"},
        {"gr", "\n\nDid you mean this?\n\tgreet\n\tgroup\n"},
        {"GREET", "\n\nDid you mean this?\n\tgreet\n"},
        {"hel", ""},
    };
    for (const auto& [word, block] : cases) {
        SCOPED_TRACE(word);
        // The root has no flag --times, yet the error is about the command, so the unknown word
        // has to be reported ahead of the flags.
        const RunResult result = run({word, "--times", "2"});
        const std::string message = "unknown command \"" + word + "\" for \"tool\"" + block;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // An unknown word at the root gets a one-line hint in place of the full usage.
        EXPECT_EQ(result.err,
                  "Error: " + message + "\nRun 'tool --help' for usage.\n" + message + "\n");
    }
}

// Below the root an unknown word is no error: the group prints its help on the output stream and
// ends with status 0, just as it does with no word at all.
TEST_F(ExecuteTest, GroupsPrintTheirHelpWithoutAKnownSubcommand) {
    const std::vector<std::vector<std::string>> cases = {
        {"group"}, {"group", "bogus"}, {"group", "bogus", "more"}, {"group", "--host", "h"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, command({"group"}).helpText());
        EXPECT_NE(result.out.find("Usage:\n  tool group [command]\n"), std::string::npos);
    }
    const RunResult nested = run({"group", "nested"});
    EXPECT_EQ(nested.out, command({"group", "nested"}).helpText());
    // The root does the same when it is given no arguments.
    EXPECT_EQ(run({}).out, root->helpText());
}

TEST_F(ExecuteTest, HelpFlagAndHelpCommandShowTheSameHelp) {
    const std::string expected = run({"help", "group", "list"}).out;
    EXPECT_NE(expected.find("Usage:\n  tool group list [flags]\n"), std::string::npos);
    EXPECT_NE(expected.find("\n  -h, --help        help for list\n"), std::string::npos);
    // Help wins over whatever else is on the line: the extra argument x changes nothing, and an
    // alias leads to the same text as the real name.
    for (const auto& args : std::vector<std::vector<std::string>>{{"group", "list", "--help"},
                                                                  {"group", "ls", "-h"},
                                                                  {"group", "list", "x", "-h"},
                                                                  {"help", "group", "ls"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, expected);
    }
    EXPECT_TRUE(seen.path.empty()) << "help must not run the action";
    EXPECT_EQ(run({"help"}).out, root->helpText());
    EXPECT_EQ(run({"-h"}).out, root->helpText());
}

TEST_F(ExecuteTest, HelpForAnUnknownTopicPrintsTheRootUsage) {
    // Unlike an unknown command, an unknown topic ends with status 0, though its message and the
    // usage still go to the error stream.
    const RunResult result = run({"help", "nope"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unknown help topic [`nope`]\n" + root->usageText());
}

TEST_F(ExecuteTest, PersistentFlagsAreInheritedBySubcommands) {
    Command& list = command({"group", "list"});
    EXPECT_EQ(run({"group", "list"}).status, 0);
    EXPECT_EQ(list.flagString("host"), "example.org");
    // A default value is readable but doesn't count as changed; that needs the flag on the command
    // line.
    EXPECT_FALSE(list.flagChanged("host"));
    EXPECT_FALSE(list.flagBool("debug"));

    // The flag may stand before the subcommand's name, and its value is still read through `list`.
    EXPECT_EQ(run({"group", "--host", "h1", "list", "--debug"}).status, 0);
    EXPECT_EQ(list.flagString("host"), "h1");
    EXPECT_TRUE(list.flagChanged("host"));
    EXPECT_TRUE(list.flagBool("debug"));

    // Inheritance goes down more than one level: "leaf" lies under "nested", which lies under the
    // "group" that "list" also belongs to. This also covers the form with an equals sign.
    EXPECT_EQ(run({"group", "nested", "leaf", "--host=h2"}).status, 0);
    EXPECT_EQ(command({"group", "nested", "leaf"}).flagString("host"), "h2");
    EXPECT_EQ(seen.path, "tool group nested leaf");

    // "status" is outside the group, so the same flag is unknown to it.
    const RunResult outside = run({"status", "--host", "x"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err.substr(0, outside.err.find('\n')), "Error: unknown flag: --host");
}

TEST_F(ExecuteTest, EachRunStartsFromTheDefaults) {
    Command& greet = command({"greet"});
    // Sets a bool, a number and a list, so that the next run shows each kind going back. It must
    // succeed, or the checks after it would prove nothing about resetting.
    ASSERT_EQ(run({"greet", "--loud", "-n", "4", "--tag", "a", "bob"}).status, 0);
    EXPECT_TRUE(greet.flagBool("loud"));
    ASSERT_EQ(run({"greet", "bob"}).status, 0);
    // The second run gives none of these flags: `times` falls from 4 to 1, and the list is emptied
    // rather than added to.
    EXPECT_FALSE(greet.flagBool("loud"));
    EXPECT_FALSE(greet.flagChanged("loud"));
    EXPECT_EQ(greet.flagInt("times"), 1);
    EXPECT_TRUE(greet.flagStrings("tag").empty());
}

TEST_F(ExecuteTest, ActionsWriteToTheGivenStreams) {
    auto echo = std::make_unique<Command>("echo", "Echo the arguments");
    // Writes through the command's own streams, which are those given to the run, so the test can
    // tell its output from its errors.
    echo->action = [](Command& c, const std::vector<std::string>& args) -> Result<void> {
        for (const auto& a : args) c.out() << a << "\n";
        c.err() << "done\n";
        return ok();
    };
    // The tree owns the command from here on and `echo` is null. A command added after the tree
    // was made can be run like the others.
    root->addCommand(std::move(echo));
    const RunResult result = run({"echo", "a", "b"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "a\nb\n");
    EXPECT_EQ(result.err, "done\n");
}

}  // namespace
}  // namespace orvak::cli::testing

namespace orvak::cli::testing {
namespace {

TEST_F(ExecuteTest, TheRootsVersionLineIsPrintedByVersionAndItsShorthandOnly) {
    {
        // The flag exists only while the root has a version text, so at first it is refused like
        // any unknown flag.
        const RunResult unset = run({"--version"});
        EXPECT_EQ(unset.status, 1) << "no version line, no flag";
        EXPECT_NE(unset.err.find("unknown flag: --version"), std::string::npos) << unset.err;
    }
    // Set on a tree that has already run once; the next run has to pick it up.
    root->version = "tool 1.2.3 (commit abc, Release build)";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"-v"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        // The text is printed as it was set, with a line end added.
        EXPECT_EQ(result.out, "tool 1.2.3 (commit abc, Release build)\n");
        EXPECT_EQ(result.err, "");
    }
    const RunResult help = run({"--help"});
    EXPECT_NE(help.out.find("  -v, --version   version for tool\n"), std::string::npos) << help.out;
    // The version flag isn't inherited, which leaves names and shorthands free below the root:
    // greet has its own -v for --verbose.
    const RunResult below = run({"fail", "--version"});
    EXPECT_EQ(below.status, 1);
    // "fail" ends with status 1 whatever happens, so only this message shows that the flag was
    // refused before the action ran.
    EXPECT_NE(below.err.find("unknown flag: --version"), std::string::npos) << below.err;
}

}  // namespace
}  // namespace orvak::cli::testing
