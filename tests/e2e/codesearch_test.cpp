// The built program's codesearch commands against a fake Sourcebot over HTTPS.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak_run.h"
#include "service_commands.h"
#include "support/fake_sourcebot.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orvak {
namespace {

using e2e::expectFailure;
using testing::ChildOptions;
using testing::CommandResult;
using testing::FakeSourcebot;

nlohmann::json hit(const std::string& name, const std::string& repo) {
    return {{"fileName", {{"text", name}, {"matchRanges", nlohmann::json::array()}}},
            {"repository", repo},
            {"repositoryId", 1},
            {"language", "Go"},
            {"webUrl", "https://code/" + name},
            {"branches", {"HEAD"}},
            {"chunks",
             {{{"content", "func main() {\n"},
               {"contentStart", {{"byteOffset", 0}, {"lineNumber", 3}, {"column", 1}}},
               {"matchRanges",
                {{{"start", {{"byteOffset", 0}, {"lineNumber", 3}, {"column", 1}}},
                  {"end", {{"byteOffset", 9}, {"lineNumber", 3}, {"column", 10}}}}}}}}}};
}

class CodesearchE2E : public ::testing::Test {
protected:
    CodesearchE2E() : server_(ca_) {}

    // A test's own pairs are added after the fixture's. SOURCEBOT_TOKEN is removed so that a token
    // in the developer's environment cannot leak into a test; one passed in `env` still reaches
    // the program.
    CommandResult run(const std::vector<std::string>& args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        ChildOptions options = e2e::optionsIn(tmp_, "work");
        options.env.insert(options.env.end(), {{"SSL_CERT_FILE", ca_.caPath()},
                                               {"ORVAK_SOURCEBOT_HOST", server_.host()}});
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.unsetEnv = {"SOURCEBOT_TOKEN"};
        return e2e::runOrvak(args, options);
    }

    testing::TempDir tmp_;
    // Must stay declared before server_: members are built in this order, and the server is
    // constructed from the authority.
    testing::TestCa ca_;
    FakeSourcebot server_;
};

TEST_F(CodesearchE2E, ReposListsEveryPageWithTheKeyFromTheKeyFile) {
    std::vector<nlohmann::json> repos;
    // 31 repositories do not fit into one answer; the two requests counted at the end show that
    // the second page was fetched.
    for (int i = 1; i <= 31; ++i) {
        repos.push_back(testing::sourcebotRepo("forge.test/olma/repo" + std::to_string(i),
                                               "https://forge.test/olma/repo" + std::to_string(i),
                                               i));
    }
    server_.setRepos(repos);
    // The space and the newline around the key check that the program trims what it reads from the
    // file.
    tmp_.writeFile("home/.config/orvak/sourcebot-token", " " + server_.apiKey() + "\n", 0600);
    const CommandResult result = run({"codesearch", "repos"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string first = "forge.test/olma/repo1";
    const std::string last = "forge.test/olma/repo31";
    // Searching backwards from position 0 can match only at the start, so this asks whether repo1
    // is the first line. Names are padded to 50 columns and two spaces follow: repo1's name has 21
    // characters and gets 29 more.
    EXPECT_EQ(
        result.out.rfind(
            first + std::string(50 - first.size(), ' ') + "  https://forge.test/olma/repo1\n", 0),
        0u)
        << result.out;
    EXPECT_NE(result.out.find("\n" + last + std::string(50 - last.size(), ' ') +
                              "  https://forge.test/olma/repo31\n"),
              std::string::npos);
    // One line for each repository, with no heading and no repeats across the page boundary.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 31);
    EXPECT_EQ(server_.repoRequests().size(), 2u);
}

TEST_F(CodesearchE2E, SearchSendsTheQueryRepoAndLimitsAndShowsWhatWasAskedFor) {
    server_.setSearchAnswer(
        {{"stats",
          {{"totalMatchCount", 9},
           {"actualMatchCount", 9},
           {"fileCount", 3},
           {"duration", 12500000}}},
         {"files",
          {hit("a.go", "forge.test/olma/other"), hit("b.go", "forge.test/olma/orvak"),
           hit("c.go", "forge.test/olma/orvak")}},
         {"repositoryInfo", nlohmann::json::array()},
         {"isSearchExhaustive", false}});
    // The fake returns all three files whatever is asked, so the program has to filter them
    // itself. a.go is from another repository and goes first; the limit of one then keeps b.go and
    // drops c.go. Were the limit applied first, a.go would use it up and nothing would be shown.
    // The environment names a host that cannot resolve, so success proves that --host wins.
    const CommandResult result =
        run({"codesearch", "search", "func main", "--repo", "olma/orvak", "--files", "1", "--stats",
             "--host", server_.host()},
            {{"SOURCEBOT_TOKEN", server_.apiKey()}, {"ORVAK_SOURCEBOT_HOST", "unused.invalid"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The counts in the heading are the server's totals, not what is shown. The duration is in
    // nanoseconds and is rounded down: 12500000 is 12.5 ms and prints as 12ms.
    EXPECT_EQ(result.out,
              "# 9 match(es) across 3 file(s) (results truncated \u2014 use --files or narrow "
              "your query)\n\n"
              "## b.go  [forge.test/olma/orvak]  (Go)\n"
              "   https://code/b.go\n"
              "   L3: func main() {\n"
              "\n"
              "# stats: 1 files shown / 3 total, 9 matches, 12ms, exhaustive=false\n");
    ASSERT_EQ(server_.searchRequests().size(), 1u);
    EXPECT_EQ(server_.searchRequests()[0].body,
              R"({"query":"func main","repos":["olma/orvak"],"matches":5,"maxFileCount":1})");

    // Drops the first search, so that at(0) below is the request made with defaults. Without
    // --repo the "repos" field is left out altogether rather than sent empty.
    server_.http().clearRequests();
    const CommandResult defaults =
        run({"codesearch", "search", "x"}, {{"SOURCEBOT_TOKEN", server_.apiKey()}});
    EXPECT_EQ(defaults.exitCode, 0) << defaults.err;
    EXPECT_EQ(server_.searchRequests().at(0).body,
              R"({"query":"x","matches":5,"maxFileCount":10})");
}

TEST_F(CodesearchE2E, ServerTextIsShownWithoutItsControlCharacters) {
    // Terminal sequences for a hyperlink and for clearing the screen. They are placed in file
    // name, repository and address, and must come out as visible text, with each escape byte
    // written as ^[.
    const std::string hostile = "\x1b]8;;http://x\x1b\\x\x1b]8;;\x1b\\\x1b[2J";
    server_.setSearchAnswer(
        {{"stats",
          {{"totalMatchCount", 1}, {"actualMatchCount", 1}, {"fileCount", 1}, {"duration", 1}}},
         {"files", {hit("a" + hostile + ".go", "forge.test/olma/" + hostile)}},
         {"repositoryInfo", nlohmann::json::array()},
         {"isSearchExhaustive", true}});
    server_.setRepos({testing::sourcebotRepo("forge.test/olma/r" + hostile,
                                             "https://forge.test/" + hostile, 1)});
    for (const auto& args : std::vector<std::vector<std::string>>{{"codesearch", "search", "x"},
                                                                  {"codesearch", "repos"}}) {
        const CommandResult result = run(args, {{"SOURCEBOT_TOKEN", server_.apiKey()}});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(e2e::firstControlByte(result.out), "");
        EXPECT_NE(result.out.find("^[]8;;http://x^[\\x^[]8;;^[\\^[[2J"), std::string::npos)
            << result.out;
    }
}

TEST_F(CodesearchE2E, Failures) {
    // No key file exists in this test's fresh directory and run() removes the variable, so neither
    // source has a token.
    expectFailure(run({"codesearch", "repos"}),
                  "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                  "~/.config/orvak/sourcebot-token");
    // There is no token here either, yet the argument count is reported: arguments are checked
    // before the token.
    expectFailure(run({"codesearch", "search"}), "accepts 1 arg(s), received 0");
    const CommandResult extra = run({"codesearch", "repos", "extra"});
    EXPECT_EQ(extra.exitCode, 1);
    EXPECT_NE(extra.err.find("unknown command \"extra\" for \"orvak codesearch repos\""),
              std::string::npos)
        << extra.err;
    // Must come before the last case, which does reach the server; the three above have to fail
    // without sending anything.
    EXPECT_EQ(server_.http().requestCount(), 0u);

    // The server's own answer is carried into the error message along with the status.
    expectFailure(run({"codesearch", "search", "q"}, {{"SOURCEBOT_TOKEN", "wrong"}}),
                  R"(Sourcebot returned HTTP 401: {"errorCode":"NOT_AUTHENTICATED",)"
                  R"("message":"Not authenticated","statusCode":401})");
}

}  // namespace
}  // namespace orvak
