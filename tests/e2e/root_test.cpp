// The built program's root command: help, unknown commands, completion.

#include <regex>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace orvak {
namespace {

// Starts the built program without any server or prepared directory and compares its text, mostly
// word for word, with what the root command must print. Successful runs must leave standard error
// empty where that is checked, and failed ones must leave standard output empty. Where two ways of
// asking should agree, as with help and version, one run's output serves as the expected value for
// the others, so a change of wording needs no change there.
testing::CommandResult runOrvak(const std::vector<std::string>& args) {
    return testing::runCommand(ORVAK_BINARY, args);
}

TEST(RootCommand, WithoutArgumentsPrintsRootHelp) {
    const auto result = runOrvak({});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("OLMA orvak monorepo toolkit\n\nUsage:\n  orvak [command]\n", 0), 0u)
        << result.out;
    EXPECT_NE(result.out.find(
                  "\n  completion  Generate the autocompletion script for the specified shell\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("\n  help        Help about any command\n"), std::string::npos);
    EXPECT_NE(result.out.find(
                  "\n  -h, --help      help for orvak\n  -v, --version   version for orvak\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("Use \"orvak [command] --help\" for more information about a command.\n"),
        std::string::npos);
    // The hidden completion command exists, as the last test shows, but must not be listed.
    EXPECT_EQ(result.out.find("__complete"), std::string::npos);
}

TEST(RootCommand, BothProgramsSayTheirVersionCommitAndBuildType) {
    // The commit is at least seven hex digits, with -dirty allowed behind them, or the word
    // unknown. regex_match has to cover the whole output, so nothing may stand before or after
    // this line.
    const std::regex line(
        R"(orvak 0\.1\.0 \(commit ([0-9a-f]{7,}(-dirty)?|unknown), \w+ build\)\n)");
    const auto command = runOrvak({"version"});
    EXPECT_EQ(command.exitCode, 0) << command.err;
    EXPECT_TRUE(std::regex_match(command.out, line)) << command.out;
    for (const char* flag : {"--version", "-v"}) {
        const auto result = runOrvak({flag});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, command.out) << flag;
    }
    const auto relay = testing::runCommand(ORVAK_RELAY_BINARY, {"--version"});
    EXPECT_EQ(relay.exitCode, 0) << relay.err;
    // substr(5) cuts off "orvak", so "orvak 0.1.0 ..." is expected as "orvak-relay 0.1.0 ...".
    // Both programs must therefore agree on version, commit and build type.
    EXPECT_EQ(relay.out, "orvak-relay" + command.out.substr(5));
}

TEST(RootCommand, HelpFlagAndHelpCommandPrintTheSameHelp) {
    const auto plain = runOrvak({});
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        SCOPED_TRACE(args[0]);
        const auto result = runOrvak(args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, plain.out);
    }
}

TEST(RootCommand, UnknownCommandFailsWithHint) {
    const auto result = runOrvak({"frobnicate"});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // The message appears twice, first with "Error: " and then bare at the end. Instead of the
    // full usage there is only a hint.
    EXPECT_EQ(result.err,
              "Error: unknown command \"frobnicate\" for \"orvak\"\n"
              "Run 'orvak --help' for usage.\n"
              "unknown command \"frobnicate\" for \"orvak\"\n");
}

TEST(RootCommand, UnknownCommandCloseToAKnownOneGetsASuggestion) {
    const auto result = runOrvak({"completio"});
    // One letter short of "completion". The suggestion is part of the message, so it is repeated
    // too, and as the message ends in a newline itself, an empty line follows it.
    const std::string message =
        "unknown command \"completio\" for \"orvak\"\n\nDid you mean this?\n\tcompletion\n";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "Error: " + message + "\nRun 'orvak --help' for usage.\n" + message + "\n");
}

TEST(RootCommand, UnknownFlagFailsWithUsage) {
    const auto result = runOrvak({"--frobnicate"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: unknown flag: --frobnicate\nUsage:\n  orvak [command]\n", 0),
              0u)
        << result.err;
    // Unlike an unknown command, an unknown flag prints the usage in between; an empty line parts
    // it from the repeated message.
    EXPECT_TRUE(result.err.ends_with("\n\nunknown flag: --frobnicate\n")) << result.err;
}

TEST(RootCommand, CompletionScriptsAreGenerated) {
    for (const std::string shell : {"bash", "zsh", "fish"}) {
        SCOPED_TRACE(shell);
        const auto result = runOrvak({"completion", shell});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("orvak"), std::string::npos);
        // The scripts hold no list of commands but call orvak back through __complete, so they
        // depend on that name.
        EXPECT_NE(result.out.find("__complete"), std::string::npos);
    }
    // Asks as a shell would, in the form without descriptions: "comp" has one candidate, and
    // nothing else may be on standard output.
    const auto candidates = runOrvak({"__completeNoDesc", "comp"});
    EXPECT_EQ(candidates.exitCode, 0);
    EXPECT_EQ(candidates.out, "completion\n");
}

}  // namespace
}  // namespace orvak
