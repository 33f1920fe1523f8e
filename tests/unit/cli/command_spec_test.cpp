/*
 * Builds command trees from flat lists of declarations and checks what comes of them. Each
 * declaration names the path of its parent, so the order of the list must not matter: the tests
 * run the same list forwards and backwards and compare status, output and errors. Other tests
 * check that declared flags, aliases and argument rules take effect, and that lists which can't
 * form a tree are refused. Each run builds a new tree, so no parsed flag carries over to the next.
 */
#include "cli/command_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace orvak::cli {
namespace {

// Reads the flag `host`, which is declared on the group "remote" and inherited, so the printed
// line shows both where the command ended up and whether inheritance reached it.
Result<void> succeed(Command& command) {
    command.out() << "ran " << command.commandPath() << " with " << command.flagString("host")
                  << "\n";
    return ok();
}

// A small tree written as declarations, deepest first, so that no group comes before its
// members.
std::vector<CommandSpec> declarations() {
    return {
        command("remote branch", "prune", "Prune branches").running(&succeed),
        command("remote", "show <name>", "Show a remote")
            .accepting(exactArgs(1))
            .alsoCalled("info")
            .withFlags({boolFlag("verbose", false, "say more").withShorthand('v')})
            .running([](Command& self, const std::vector<std::string>& args) {
                // `args.at(0)` is there because exactArgs(1) refuses any other count before the
                // action runs. The bool prints as 1 or 0.
                self.out() << "show " << args.at(0) << " verbose=" << self.flagBool("verbose")
                           << "\n";
                return Result<void>{};
            }),
        group("remote", "branch", "Manage remote branches"),
        group("", "remote", "Manage remotes")
            .withFlags({stringFlag("host", "example.org", "host to ask").inheritedBySubcommands()}),
        command("", "add", "Add a thing")
            .describedAs("Adds a thing, at length.")
            .withFlags({stringFlag("title", "", "title").markRequired(),
                        stringsFlag("tag", {"a"}, "tags"), int64Flag("size", 7, "size"),
                        intFlag("count", 1, "count")})
            .running([](Command& self, const std::vector<std::string>&) {
                // Prints the number of tags rather than the tags: with --tag x the answer is 1,
                // which shows that a given value replaces the default {"a"} instead of joining it.
                self.out() << self.flagString("title") << " " << self.flagStrings("tag").size()
                           << " " << self.flagInt64("size") << " " << self.flagInt("count") << "\n";
                return Result<void>{};
            }),
    };
}

// A status of -1 means that the tree could not be built; `err` then holds the build error instead
// of what the command printed.
struct TreeRun {
    int status;
    std::string out;
    std::string err;
};

TreeRun runDeclaredTree(std::vector<CommandSpec> specs, const std::vector<std::string>& args) {
    auto tree = buildCommandTree(group("", "tool", "A test tool"), std::move(specs));
    if (!tree) return {-1, "", tree.error().message()};
    std::ostringstream out;
    std::ostringstream err;
    // One star takes the pointer out of the Result, the other the command it points to. This is
    // valid only after the check above.
    const int status = execute(**tree, args, out, err);
    return {status, out.str(), err.str()};
}

TEST(CommandSpec, DeclarationsInAnyOrderMakeTheSameTree) {
    // Failing command lines are among them, such as a missing required flag and the misspelt
    // "shwo", so error texts and suggestions must not depend on the order either.
    std::vector<std::vector<std::string>> probes = {
        {"--help"},
        {"remote", "--help"},
        {"remote", "show", "--help"},
        {"remote", "branch", "prune", "--host", "h"},
        {"remote", "info", "-v", "origin"},
        {"add", "--help"},
        {"add", "--title", "t", "--tag", "x", "--size", "9"},
        {"add"},
        {"remote", "shwo"},
    };
    for (const auto& probe : probes) {
        std::vector<CommandSpec> reversed = declarations();
        std::reverse(reversed.begin(), reversed.end());
        // The list is made anew for each run because building the tree consumes it.
        const TreeRun first = runDeclaredTree(declarations(), probe);
        const TreeRun second = runDeclaredTree(std::move(reversed), probe);
        SCOPED_TRACE(probe.front());
        EXPECT_EQ(first.status, second.status);
        EXPECT_EQ(first.out, second.out);
        EXPECT_EQ(first.err, second.err);
    }
}

TEST(CommandSpec, DeclaredPropertiesReachTheCommands) {
    EXPECT_EQ(runDeclaredTree(declarations(), {"remote", "branch", "prune"}).out,
              "ran tool remote branch prune with example.org\n");
    EXPECT_EQ(runDeclaredTree(declarations(), {"remote", "info", "-v", "origin"}).out,
              "show origin verbose=1\n");
    EXPECT_EQ(
        runDeclaredTree(declarations(), {"add", "--title", "t", "--tag", "x", "--size", "9"}).out,
        "t 1 9 1\n");
    const TreeRun missing = runDeclaredTree(declarations(), {"add"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("required flag(s) \"title\" not set"), std::string::npos)
        << missing.err;
    const TreeRun help = runDeclaredTree(declarations(), {"add", "--help"});
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the long description opens the help.
    EXPECT_EQ(help.out.rfind("Adds a thing, at length.\n", 0), 0U) << help.out;
    const TreeRun wrongCount = runDeclaredTree(declarations(), {"remote", "show"});
    EXPECT_NE(wrongCount.err.find("accepts 1 arg(s), received 0"), std::string::npos)
        << wrongCount.err;
}

TEST(CommandSpec, DeclarationsThatDoNotFitTogetherAreRefused) {
    struct Case {
        const char* name;
        std::vector<CommandSpec> specs;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"missing group",
                     [] {
                         std::vector<CommandSpec> specs;
                         specs.push_back(command("nowhere", "x", "X").running(&succeed));
                         return specs;
                     }(),
                     "command \"nowhere x\" is declared under \"nowhere\", which no declaration "
                     "makes"});
    cases.push_back({"same name twice",
                     [] {
                         std::vector<CommandSpec> specs = declarations();
                         // Clashes with the earlier "show <name>": the two are the same command
                         // because only the first word is the name. The other declarations are
                         // complete, which leaves the duplicate as the sole error.
                         specs.push_back(command("remote", "show", "Again").running(&succeed));
                         return specs;
                     }(),
                     "command \"remote show\" is declared twice"});
    for (Case& c : cases) {
        auto tree = buildCommandTree(group("", "tool", "A test tool"), std::move(c.specs));
        // Has to stop the test, since reading the error below makes sense only for a failed
        // result.
        ASSERT_FALSE(tree) << c.name;
        EXPECT_EQ(tree.error().message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace orvak::cli
