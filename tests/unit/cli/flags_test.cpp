// Flag syntax, typed values and flag errors, through whole runs of the test tree.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "cli/go_number.h"
#include "test_tree.h"

namespace orvak::cli::testing {
namespace {

// Holds the flag values and arguments expected after one run of `greet`. The initial values repeat
// the defaults that makeTree declares, so a case names just what its command line changes. Both
// places have to move together: with a `--times` default of 2 in the tree, the plain {"greet",
// "bob"} case would fail against the 1 here.
struct Values {
    std::string greeting = "Hello";
    int times = 1;
    bool loud = false;
    std::vector<std::string> tags;
    std::int64_t big = 0;
    bool verbose = false;
    std::vector<std::string> args = {"bob"};
};

struct SyntaxCase {
    std::vector<std::string> args;
    Values expected;
};

TEST(FlagSyntax, EveryFormSetsTheRightValue) {
    // Starts from the default Values, applies one change and returns the copy, which lets a case
    // in the table below state its difference inline.
    const auto with = [](auto change) {
        Values v;
        change(v);
        return v;
    };
    // The less obvious rules in this table: a long flag splits at its first '=', so
    // `--greeting=a=b` gives "a=b". A string flag without '=' takes the next word even if it looks
    // like a flag, so `--greeting --loud` gives "--loud" and leaves `loud` false. A bool takes no
    // following word, so "bob" stays an argument after `--loud`. In `-vn2` the bool `v` ends after
    // its letter and `n` takes the remaining "2". A later use of `--loud` overrides an earlier
    // one.
    const std::vector<SyntaxCase> cases = {
        {{"greet", "bob"}, {}},
        {{"greet", "--greeting", "Hi", "bob"}, with([](Values& v) { v.greeting = "Hi"; })},
        {{"greet", "--greeting=Hi", "bob"}, with([](Values& v) { v.greeting = "Hi"; })},
        {{"greet", "--greeting=a=b", "bob"}, with([](Values& v) { v.greeting = "a=b"; })},
        {{"greet", "--greeting=", "bob"}, with([](Values& v) { v.greeting = ""; })},
        {{"greet", "--greeting", "--loud", "bob"}, with([](Values& v) { v.greeting = "--loud"; })},
        {{"greet", "-g", "Hi", "bob"}, with([](Values& v) { v.greeting = "Hi"; })},
        {{"greet", "-gHi", "bob"}, with([](Values& v) { v.greeting = "Hi"; })},
        {{"greet", "-g=Hi", "bob"}, with([](Values& v) { v.greeting = "Hi"; })},
        {{"greet", "bob", "--times", "3"}, with([](Values& v) { v.times = 3; })},
        {{"greet", "-n", "0x10", "bob"}, with([](Values& v) { v.times = 16; })},
        {{"greet", "-n", "-7", "bob"}, with([](Values& v) { v.times = -7; })},
        {{"greet", "--loud", "bob"}, with([](Values& v) { v.loud = true; })},
        {{"greet", "--loud=true", "--loud=false", "bob"}, {}},
        {{"greet", "--loud=1", "bob"}, with([](Values& v) { v.loud = true; })},
        {{"greet", "-vn", "2", "bob"}, with([](Values& v) { v.verbose = true, v.times = 2; })},
        {{"greet", "-vn2", "bob"}, with([](Values& v) { v.verbose = true, v.times = 2; })},
        {{"greet", "-v=false", "bob"}, {}},
        {{"greet", "--tag", "a,b", "--tag=c", "bob"}, with([](Values& v) {
             // A comma does not split the value: the two uses give two elements, "a,b" and "c",
             // not three.
             v.tags = {"a,b", "c"};
         })},
        {{"greet", "--big", "-9223372036854775808", "bob"},
         with([](Values& v) { v.big = std::numeric_limits<std::int64_t>::min(); })},
        {{"greet", "--", "--loud"}, with([](Values& v) { v.args = {"--loud"}; })},
        {{"greet", "--loud", "--", "-n"}, with([](Values& v) { v.loud = true, v.args = {"-n"}; })},
        {{"greet", "-"}, with([](Values& v) { v.args = {"-"}; })},
    };
    // The cases share one tree, so they also check that values do not carry over between runs: the
    // case after `-n -7` expects `times` to be 1 again.
    Seen seen;
    auto root = makeTree(seen);
    const Command& greet = *root->findChild("greet");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult result = runTree(*root, c.args);
        // ASSERT ends the whole test here, because after a failed run the values read below would
        // say nothing about the case.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(greet.flagString("greeting"), c.expected.greeting);
        EXPECT_EQ(greet.flagInt("times"), c.expected.times);
        EXPECT_EQ(greet.flagBool("loud"), c.expected.loud);
        EXPECT_EQ(greet.flagStrings("tag"), c.expected.tags);
        EXPECT_EQ(greet.flagInt64("big"), c.expected.big);
        EXPECT_EQ(greet.flagBool("verbose"), c.expected.verbose);
        EXPECT_EQ(seen.args, c.expected.args);
    }
}

TEST(FlagSyntax, ChangedTellsWhetherAFlagWasGiven) {
    Seen seen;
    auto root = makeTree(seen);
    const Command& greet = *root->findChild("greet");
    // Both flags are given exactly their default values, so comparing a value with its default
    // could not pass this test. The command has to remember that the flag was present.
    ASSERT_EQ(runTree(*root, {"greet", "--greeting=Hello", "--loud=false", "bob"}).status, 0);
    EXPECT_TRUE(greet.flagChanged("greeting"));
    EXPECT_TRUE(greet.flagChanged("loud"));
    EXPECT_FALSE(greet.flagChanged("times"));
}

TEST(FlagSyntax, RepeatableFlagReplacesItsDefaultOnFirstUse) {
    auto root = std::make_unique<Command>("tool", "A test tool");
    auto cmd = std::make_unique<Command>("run", "RunResult");
    cmd->flags().addStrings("env", {"A=1", "B=2"}, "environment");
    cmd->action = [](Command&, const std::vector<std::string>&) -> Result<void> { return ok(); };
    // addCommand takes ownership and `cmd` is empty after the move, so the flags are read later
    // through the returned reference, which is usable while `root` lives.
    Command& run = root->addCommand(std::move(cmd));
    ASSERT_EQ(runTree(*root, {"run"}).status, 0);
    EXPECT_EQ(run.flagStrings("env"), (std::vector<std::string>{"A=1", "B=2"}));
    // The first `--env` drops A=1 and B=2 and the second one appends, so two elements remain
    // instead of four. The comma in "C=3,D=4" is again kept.
    ASSERT_EQ(runTree(*root, {"run", "--env", "C=3,D=4", "--env", "E"}).status, 0);
    EXPECT_EQ(run.flagStrings("env"), (std::vector<std::string>{"C=3,D=4", "E"}));
}

TEST(FlagErrors, AreWordedLikeTheUsualFlagLibrary) {
    // Letters already handled leave the quoted cluster: in `-vxz` the bool `v` is consumed first,
    // so the message says "-xz". A flag with a shorthand is named by both forms ("-n, --times"),
    // one without by its long form ("--big"). 3000000000 is well formed but above the 32-bit
    // maximum of 2147483647, hence "value out of range" and not "invalid syntax".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"greet", "--nope", "bob"}, "unknown flag: --nope"},
        {{"greet", "--nope=1", "bob"}, "unknown flag: --nope"},
        {{"greet", "-x", "bob"}, "unknown shorthand flag: 'x' in -x"},
        {{"greet", "-vxz", "bob"}, "unknown shorthand flag: 'x' in -xz"},
        {{"greet", "bob", "--greeting"}, "flag needs an argument: --greeting"},
        {{"greet", "bob", "-g"}, "flag needs an argument: 'g' in -g"},
        {{"greet", "bob", "-vg"}, "flag needs an argument: 'g' in -g"},
        {{"greet", "---x", "bob"}, "bad flag syntax: ---x"},
        {{"greet", "--times", "abc", "bob"},
         "invalid argument \"abc\" for \"-n, --times\" flag: strconv.ParseInt: parsing \"abc\": "
         "invalid syntax"},
        {{"greet", "--big", "abc", "bob"},
         "invalid argument \"abc\" for \"--big\" flag: strconv.ParseInt: parsing \"abc\": invalid "
         "syntax"},
        {{"greet", "--times=", "bob"},
         "invalid argument \"\" for \"-n, --times\" flag: strconv.ParseInt: parsing \"\": invalid "
         "syntax"},
        {{"greet", "-n", "3000000000", "bob"},
         "invalid argument \"3000000000\" for \"-n, --times\" flag: strconv.ParseInt: parsing "
         "\"3000000000\": "
         "value out of range"},
        {{"greet", "--loud=maybe", "bob"},
         "invalid argument \"maybe\" for \"--loud\" flag: strconv.ParseBool: parsing \"maybe\": "
         "invalid syntax"},
    };
    Seen seen;
    auto root = makeTree(seen);
    const Command& greet = *root->findChild("greet");
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = runTree(*root, args);
        EXPECT_EQ(result.status, 1);
        // The message appears twice, before and after the usage text. The usage is that of
        // `greet`, not of the root, even when the flag is unknown.
        EXPECT_EQ(result.err,
                  "Error: " + message + "\n" + greet.usageText() + "\n" + message + "\n");
        // `seen` is shared by the cases and not reset, so an empty path shows that no action has
        // run in this case or an earlier one.
        EXPECT_TRUE(seen.path.empty());
    }
}

TEST(GoNumbers, ParseLikeStrconv) {
    // The prefix picks the base: 0x, 0o or a bare 0, and 0b. So "017" is 1*8+7 = 15 and "0x1F" is
    // 1*16+15 = 31. An underscore may stand between digits or directly after a base prefix.
    const std::vector<std::pair<std::string, std::int64_t>> good = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0x1F", 31},
        {"0o17", 15},
        {"017", 15},
        {"0b101", 5},
        {"0x_1F", 31},
        {"1_000", 1000},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [text, value] : good) {
        SCOPED_TRACE(text);
        auto parsed = parseGoInt(text, 64);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, value);
    }
    // "08" fails because its leading 0 selects octal, where 8 is not a digit. 9223372036854775808
    // is one above the 64-bit maximum, so its syntax is accepted and the range is what fails.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "invalid syntax"},
        {"-", "invalid syntax"},
        {"0x", "invalid syntax"},
        {"_1", "invalid syntax"},
        {"08", "invalid syntax"},
        {"12a", "invalid syntax"},
        {"1__0", "invalid syntax"},
        {"1_", "invalid syntax"},
        {"9223372036854775808", "value out of range"},
    };
    for (const auto& [text, reason] : bad) {
        SCOPED_TRACE(text);
        auto parsed = parseGoInt(text, 64);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(),
                  "strconv.ParseInt: parsing \"" + text + "\": " + reason);
    }
    // The second argument is the width in bits. 2147483648 is 2^31, one too many for a signed
    // 32-bit value, while -2^31 is the lowest one that fits.
    EXPECT_FALSE(parseGoInt("2147483648", 32));
    EXPECT_EQ(*parseGoInt("-2147483648", 32), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace orvak::cli::testing
