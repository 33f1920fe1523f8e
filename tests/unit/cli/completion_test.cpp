// Shell completion: the generated scripts and the candidates the hidden __complete command prints.

#include <gtest/gtest.h>

#include "test_tree.h"

namespace orvak::cli::testing {
namespace {

// Each test gets its own tree. `seen` is declared before `root` because members are initialised in
// that order and makeTree is handed a reference to it.
class CompletionTest : public ::testing::Test {
protected:
    Seen seen;
    std::unique_ptr<Command> root = makeTree(seen);

    // Runs the hidden command on the words typed so far; the last one is the word being completed,
    // and "" means that nothing of it is typed yet. Status 0 and empty errors are demanded even
    // when there are no candidates, since a message would land in the user's prompt.
    std::string complete(std::vector<std::string> words, bool descriptions = false) {
        words.insert(words.begin(), descriptions ? "__complete" : "__completeNoDesc");
        const RunResult result = runTree(*root, words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
};

TEST_F(CompletionTest, ScriptsCallBackTheProgramForEveryShell) {
    struct Case {
        std::string shell;
        std::vector<std::string> mentions;
    };
    // The spaces around " __complete " matter: without them the text would also be found inside
    // __completeNoDesc, and a script that calls the wrong command would pass.
    const std::vector<Case> cases = {
        {"bash", {"complete -o default -F __tool_complete tool", "__completeNoDesc", "COMP_WORDS"}},
        {"zsh", {"#compdef tool", "compdef _tool tool", " __complete ", "_describe"}},
        {"fish", {"complete -c tool", "__tool_complete", " __complete "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        const RunResult result = runTree(*root, {"completion", c.shell});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        for (const auto& text : c.mentions)
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
    const RunResult plain = runTree(*root, {"completion", "zsh", "--no-descriptions"});
    EXPECT_NE(plain.out.find(" __completeNoDesc "), std::string::npos);
}

TEST_F(CompletionTest, CompletionCommandChecksItsArguments) {
    const RunResult extra = runTree(*root, {"completion", "bash", "extra"});
    EXPECT_EQ(extra.status, 1);
    // Compares the first line alone, because the usage text follows it.
    EXPECT_EQ(extra.err.substr(0, extra.err.find('\n')),
              "Error: unknown command \"extra\" for \"tool completion bash\"");
    const RunResult group = runTree(*root, {"completion"});
    EXPECT_EQ(group.status, 0);
    EXPECT_NE(group.out.find("  bash        Generate the autocompletion script for bash\n"),
              std::string::npos);
    EXPECT_NE(group.out.find("  fish "), std::string::npos);
    EXPECT_NE(group.out.find("  zsh "), std::string::npos);
}

TEST_F(CompletionTest, CandidatesFollowTheTypedWords) {
    // What comes before the last word decides what can follow. After "group --host x" the x is the
    // flag's value, so l completes a subcommand; --debug takes no value, so n does so right after
    // it. The word after --greeting is a value and the one after -- is an argument, so neither has
    // candidates. Hidden commands are left out even when their first letters are typed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{""}, "completion\ncreate\nfail\ngreet\ngroup\nhelp\nstatus\n"},
        {{"gr"}, "greet\ngroup\n"},
        {{"group", ""}, "bare\nlist\nnested\nshow\n"},
        {{"group", "--host", "x", "l"}, "list\n"},
        {{"group", "--debug", "n"}, "nested\n"},
        {{"group", "nested", ""}, "leaf\n"},
        {{"group", "list", "--"}, "--debug\n--help\n--host\n--limit\n"},
        {{"group", "list", "--h"}, "--help\n--host\n"},
        {{"greet", "-"},
         "--big\n--greeting\n-g\n--help\n-h\n--loud\n--tag\n--times\n-n\n--verbose\n-v\n"},
        {{"greet", "--greeting", ""}, ""},
        {{"greet", "--", "-"}, ""},
        {{"help", "gr"}, "greet\ngroup\n"},
        {{"help", "group", "l"}, "list\n"},
        {{"nope", ""}, ""},
        {{"__c"}, ""},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        EXPECT_EQ(complete(words), expected);
    }
}

TEST_F(CompletionTest, CandidatesCarryDescriptionsWhenAsked) {
    // A tab separates the candidate from its description, and the zsh and fish scripts ask for
    // this form by default.
    EXPECT_EQ(complete({"group", "s"}, true), "show\tShow one thing\n");
    EXPECT_EQ(complete({"status", "--h"}, true), "--help\thelp for status\n");
}

}  // namespace
}  // namespace orvak::cli::testing
