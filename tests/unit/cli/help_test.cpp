// Help layout: description, usage, aliases, command list, local and inherited flags.

#include <gtest/gtest.h>

#include "test_tree.h"

namespace orvak::cli::testing {
namespace {

// GoogleTest creates a new fixture object for each TEST_F, so a help run never sees a tree that
// another test has used.
class HelpTest : public ::testing::Test {
protected:
    // Must stay declared above `root`: members are initialized in declaration order, and the
    // tree's actions keep a reference to this object, which therefore also has to be destroyed
    // after them.
    Seen seen;
    std::unique_ptr<Command> root = makeTree(seen);

    // Appends `--help` to the command path, so an empty path asks for the root's help. The checks
    // require help to succeed and to leave the error stream empty. They are EXPECT and not ASSERT
    // because ASSERT cannot be used in a function that returns a value.
    std::string helpOf(const std::vector<std::string>& path) {
        std::vector<std::string> args = path;
        args.emplace_back("--help");
        const RunResult result = runTree(*root, args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        return result.out;
    }
};

// makeTree adds neither `completion` nor `help`, yet both are listed. It adds `greet` first and
// `create` fourth, so the order shown comes from sorting, not from insertion.
TEST_F(HelpTest, RootListsCommandsAlphabeticallyWithBuiltins) {
    EXPECT_EQ(helpOf({}),
              "A test tool\n"
              "\n"
              "Usage:\n"
              "  tool [command]\n"
              "\n"
              "Available Commands:\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  create      Create a thing\n"
              "  fail        Always fails\n"
              "  greet       Greet somebody\n"
              "  group       A group of things\n"
              "  help        Help about any command\n"
              "  status      Show the status\n"
              "\n"
              "Flags:\n"
              "  -h, --help   help for tool\n"
              "\n"
              "Use \"tool [command] --help\" for more information about a command.\n");
}

// The long text replaces the short one. Zero, false and empty defaults are not printed, a string
// default is quoted and a bool shows no type name. Flags without a shorthand are indented so that
// the "--" parts line up.
TEST_F(HelpTest, CommandShowsLongTextFlagsTypesAndDefaults) {
    EXPECT_EQ(helpOf({"greet"}),
              "Greet somebody by name.\n"
              "Twice if asked.\n"
              "\n"
              "Usage:\n"
              "  tool greet <name> [flags]\n"
              "\n"
              "Flags:\n"
              "      --big int           a big number\n"
              "  -g, --greeting string   the greeting word (default \"Hello\")\n"
              "  -h, --help              help for greet\n"
              "      --loud              shout\n"
              "      --tag stringArray   a tag (repeatable)\n"
              "  -n, --times int         how many times (default 1)\n"
              "  -v, --verbose           talk more\n");
}

TEST_F(HelpTest, GroupShowsItsPersistentFlagsAsLocal) {
    // The name column is 12 wide as in the root's list, though the longest name here, "nested",
    // has 6 characters.
    EXPECT_EQ(helpOf({"group"}),
              "A group of things\n"
              "\n"
              "Usage:\n"
              "  tool group [command]\n"
              "\n"
              "Available Commands:\n"
              "  bare        Takes nothing\n"
              "  list        List things\n"
              "  nested      A nested group\n"
              "  show        Show one thing\n"
              "\n"
              "Flags:\n"
              "      --debug         debug output\n"
              "  -h, --help          help for group\n"
              "      --host string   the host to talk to (default \"example.org\")\n"
              "\n"
              "Use \"tool group [command] --help\" for more information about a command.\n");
}

// `--host` and `--debug` are declared on `group`, so here they move to the global section. Each
// section aligns its descriptions by its own widest flag.
TEST_F(HelpTest, SubcommandShowsAliasesAndGlobalFlags) {
    EXPECT_EQ(helpOf({"group", "list"}),
              "List things\n"
              "\n"
              "Usage:\n"
              "  tool group list [flags]\n"
              "\n"
              "Aliases:\n"
              "  list, ls\n"
              "\n"
              "Flags:\n"
              "  -h, --help        help for list\n"
              "      --limit int   at most this many (default 30)\n"
              "\n"
              "Global Flags:\n"
              "      --debug         debug output\n"
              "      --host string   the host to talk to (default \"example.org\")\n");
}

TEST(FlagUsages, BackquotedWordNamesTheValueAndNewlinesAreIndented) {
    FlagSet set;
    // The backquoted word takes the place of the type name "string" and loses its quotes in the
    // description.
    set.addString("config", "", "read `file` instead").withShorthand('c');
    // The second line is indented to the description column, which the widest entry sets: 6 for
    // the indent, 19 for "--label stringArray" and 3 for the gap make 28. A true default is
    // printed, unlike a false one.
    set.addBool("force", true, "overwrite\nwithout asking");
    set.addStrings("label", {"a", "b"}, "labels");
    // Borrowed pointers: `set` keeps ownership and has to outlive this list.
    std::vector<const Flag*> flags;
    for (const auto& flag : set.all()) flags.push_back(flag.get());
    EXPECT_EQ(flagUsages(flags),
              "  -c, --config file         read file instead\n"
              "      --force               overwrite\n"
              "                            without asking (default true)\n"
              "      --label stringArray   labels (default [a,b])\n");
}

}  // namespace
}  // namespace orvak::cli::testing
