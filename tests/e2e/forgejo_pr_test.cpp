// The `pr` commands run as a user would, against the fake Forgejo API.

#include "forgejo_harness.h"

namespace orvak {
namespace {

using nlohmann::json;

// Runs the `pr` subcommands as child processes and checks three things: exit status, printed text,
// and the requests the fake forge recorded. A test seeds the fake, prepares a plain directory or a
// git checkout, calls run(), then reads the output and the request log. GoogleTest builds a new
// fixture for each test, so the token switch, extra environment and seeded pulls carry over
// between runs inside one test but not between tests.
class PrE2E : public ForgejoE2E {
protected:
    // Issues and pull requests share one number sequence in the fake, so with issue 16 present the
    // first pull request created comes out as #17, which CreateFromTheCurrentBranch relies on.
    PrE2E() { forge_.addIssue("dorvel/orvak", 16, {{"title", "an issue"}}); }

    // Filters the whole request log in order, so back() is the latest POST and index n belongs to
    // the n-th one. The result is a fresh copy: take it by value, because a reference into it dies
    // with the statement.
    std::vector<testing::RecordedRequest> posts() const {
        std::vector<testing::RecordedRequest> found;
        for (const auto& request : forge_.server().requests())
            if (request.method == "POST") found.push_back(request);
        return found;
    }
};

TEST_F(PrE2E, CreateFromTheCurrentBranch) {
    // Neither --repo nor --head is passed below, so the owner and name must come from this
    // ssh-style origin and the head from the checked-out branch. No commit is made; the branch
    // name alone is enough.
    const std::string dir = checkout("work", "git@forge.example:dorvel/orvak.git", "feat/x");
    const auto result = run(dir, at({"pr", "create", "--title", "t"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "#17 t\nhttps://forge.example/dorvel/orvak/pulls/17\n");
    // ASSERT rather than EXPECT, because the lines below index element 0 and must not run on an
    // empty list.
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].path, "/api/v1/repos/dorvel/orvak/pulls");
    // Compared as text, so key order and spacing count too. Without --base the base is main, and a
    // missing body is sent as an empty string instead of being left out.
    EXPECT_EQ(posts()[0].body, R"({"base":"main","body":"","head":"feat/x","title":"t"})");
    EXPECT_EQ(posts()[0].header("Authorization"), "token tok");
}

TEST_F(PrE2E, CreateBodyPrecedence) {
    const std::string dir = plainDir("plain");
    const std::string file = tmp_.writeFile("body.md", "from <file>\n");
    const std::vector<std::string> base = {"pr",           "create", "--repo",
                                           "dorvel/orvak", "--base", "dev"};
    // Copies the base arguments on each call, so flags from one run don't pile up in the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return at(args);
    };
    // --body is given in this run and the next, and loses both times: here to --stdin, then to
    // --body-file. The third run shows --body used when it stands alone.
    ASSERT_EQ(run(dir, with({"--title", "a", "--head", "h1", "--body", "b", "--stdin"}), "stdin\n")
                  .exitCode,
              0);
    ASSERT_EQ(run(dir, with({"--title", "b", "--head", "h2", "--body", "b", "--body-file", file}))
                  .exitCode,
              0);
    ASSERT_EQ(run(dir, with({"--title", "c", "--head", "h3", "--body", "plain"})).exitCode, 0);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, R"({"base":"dev","body":"stdin\n","head":"h1","title":"a"})");
    EXPECT_EQ(sent[1].body,
              R"({"base":"dev","body":"from \u003cfile\u003e\n","head":"h2","title":"b"})");
    EXPECT_EQ(sent[2].body, R"({"base":"dev","body":"plain","head":"h3","title":"c"})");
}

TEST_F(PrE2E, CreateRefusals) {
    const std::string plain = plainDir("plain");
    expectFailure(run(plain, at({"pr", "create", "--repo", "a/b"})),
                  "required flag(s) \"title\" not set");
    // An empty title still counts as a set flag, so it passes the check that stopped the run above
    // and is refused by the forge itself. This is the one POST counted at the end.
    expectFailure(
        run(plain, at({"pr", "create", "--repo", "dorvel/orvak", "--title", "", "--head", "h"})),
        R"(create PR: HTTP 422: {"message":"[Title]: Required",)"
        R"("url":"https://forge.example/api/swagger"})");
    expectFailure(run(plain, at({"pr", "create", "--repo", "dorvel/orvak", "--title", "t", "--head",
                                 "h", "--body-file", tmp_.file("missing.md")})),
                  "reading " + tmp_.file("missing.md") + ": open " + tmp_.file("missing.md") +
                      ": no such file or directory");
    // The plain directory is no checkout, and the harness sets GIT_CEILING_DIRECTORIES to the
    // temporary root, so git can't find a repository further up. Its exit status 128 ends up in
    // the message.
    expectFailure(run(plain, at({"pr", "create", "--repo", "dorvel/orvak", "--title", "t"})),
                  "--head not set and could not determine current branch: exit status 128");
    // The next run lacks --head as well, yet the message is about the token, so the token is
    // looked up before the branch.
    unsetToken_ = true;
    expectFailure(run(plain, at({"pr", "create", "--repo", "dorvel/orvak", "--title", "t"})),
                  "no Forgejo token found; set FORGEJO_TOKEN, run 'orvak forgejo provision "
                  "--save', or configure tea");
    EXPECT_TRUE(posts().size() == 1u);  // only the 422 attempt reached the forge
}

TEST_F(PrE2E, AnAnswerWithoutANumberIsAFailureNotPullRequestZero) {
    const std::string plain = plainDir("plain");
    // Replaces the fake's own handling of this route with a 201 that has no number. The success
    // status alone must not be enough; the command has to find a number before it reports a pull
    // request.
    forge_.server().on("POST", "/api/v1/repos/dorvel/orvak/pulls",
                       testing::FakeResponse::json(201, R"({"title":"t"})"));
    expectFailure(
        run(plain, at({"pr", "create", "--repo", "dorvel/orvak", "--title", "t", "--head", "h"})),
        R"(create PR: the forge's answer holds no pull request number: {"title":"t"})");
}

TEST_F(PrE2E, SlotTokenAndTheEnvironmentWinningOverIt) {
    // The slot is recognised from the orvak-slot-2 directory in the path, although the checkout
    // itself sits one level deeper in src.
    const std::string slot =
        checkout("w/orvak-slot-2/src", "git@forge.example:dorvel/orvak.git", "feat/slot");
    // HOME points at this temporary home and run() unsets ORVAK_CREDENTIALS_PATH, so the file is
    // found at its default place. Its keys are slot directory names.
    const std::string creds =
        tmp_.writeFile("home/.config/orvak/credentials.json",
                       R"({"orvak-slot-2":{"forgejo_token":"tok"},"orvak-slot-1":{}})", 0600);
    // With FORGEJO_TOKEN removed, the token in the header below can only have come from the
    // credentials file.
    unsetToken_ = true;
    const auto fromSlot = run(slot, at({"pr", "create", "--title", "slot"}));
    ASSERT_EQ(fromSlot.exitCode, 0) << fromSlot.err;
    EXPECT_EQ(posts().back().header("Authorization"), "token tok");

    // Both lines are needed: left true, the flag would put FORGEJO_TOKEN on the unset list while
    // extraEnv_ sets it. The value in extraEnv_ also keeps run() from adding its default "tok".
    unsetToken_ = false;
    extraEnv_ = {{"FORGEJO_TOKEN", "env-token"}};
    // The fake accepts only "tok", so a 401 is the wanted result: it shows the environment's token
    // was sent even though the slot's working one was at hand.
    const auto fromEnv = run(slot, at({"pr", "list"}));
    EXPECT_EQ(fromEnv.exitCode, 1);
    EXPECT_EQ(forge_.server().requests().back().header("Authorization"), "token env-token");
    EXPECT_EQ(lastLine(fromEnv.err), R"(Forgejo returned HTTP 401: {"message":"token is required",)"
                                     R"("url":"https://forge.example/api/swagger"})");
}

TEST_F(PrE2E, ListTable) {
    forge_.addPull("dorvel/orvak", 20,
                   {{"title", std::string(35, 'x').append("\u00e9\u00e9 cut in the middle")},
                    {"state", "open"}});
    // At 39 bytes this title is still printed whole.
    forge_.addPull("dorvel/orvak", 21, {{"title", std::string(39, 'y')}, {"state", "closed"}});
    forge_.addPull("dorvel/orvak", 22, {{"title", "\u00fcber"}, {"state", "open"}});
    const std::string dir = checkout("work", "https://forge.example/dorvel/orvak");
    const auto all = run(dir, at({"pr", "ls", "--state", "all"}));
    ASSERT_EQ(all.exitCode, 0) << all.err;
    std::string expected = "INDEX  STATE      TITLE                                    URL\n";
    expected.append(90, '-')
        .append("\n20     open       ")
        .append(35, 'x')
        .append("\xc3...  https://forge.example/dorvel/orvak/pulls/20\n21     closed     ")
        .append(39, 'y')
        .append("  https://forge.example/dorvel/orvak/pulls/21\n22     open       \u00fcber")
        .append(36, ' ')
        .append(" https://forge.example/dorvel/orvak/pulls/22\n");
    EXPECT_EQ(all.out, expected);
    // The limit of 20 is sent although no flag asked for it.
    EXPECT_EQ(forge_.server().requests().back().query, "state=all&limit=20");

    const auto none = run(dir, at({"pr", "list", "--state", "merged"}));
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "No pull requests found.\n");
}

TEST_F(PrE2E, ViewWithComments) {
    forge_.addPull("dorvel/orvak", 5,
                   {{"title", "Fix it"},
                    {"user", "claude-kiv-1"},
                    {"head", "fix/y"},
                    {"base", "main"},
                    {"body", "Body text."}});
    // The offset shows that times are printed as written, not converted: in UTC this would be
    // 09:29 on 2025-03-02, but the output below has 23:59 on 2025-03-01.
    forge_.addComment(
        "dorvel/orvak", 5,
        {{"user", "dorvel"}, {"body", "LGTM"}, {"created_at", "2025-03-01T23:59:00-09:30"}});
    forge_.addCollaborator("dorvel/orvak", "dorvel");
    forge_.addCollaborator("dorvel/orvak", "claude-kiv-1");
    const auto result =
        run(plainDir("plain"), at({"pr", "view", "5", "--repo", "dorvel/orvak", "--comments"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "# #5 Fix it (open)\n\n"
              "@claude-kiv-1 \u00b7 fix/y \u2192 main \u00b7 "
              "https://forge.example/dorvel/orvak/pulls/5\n\n"
              "Body text.\n"
              "\n---\n**@dorvel** \u00b7 2025-03-01 23:59\n\nLGTM\n");
    std::vector<std::string> targets;
    for (const auto& request : forge_.server().requests()) targets.push_back(request.target);
    // The order matters as well as the set: the pull, its author's collaborator check, the
    // comments, then the commenter's check.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/api/v1/repos/dorvel/orvak/pulls/5",
                           "/api/v1/repos/dorvel/orvak/collaborators/claude-kiv-1",
                           "/api/v1/repos/dorvel/orvak/issues/5/comments?limit=50",
                           "/api/v1/repos/dorvel/orvak/collaborators/dorvel",
                       }));
}

TEST_F(PrE2E, ViewMarksOrHidesCommentsOfNonCollaborators) {
    forge_.addPull("dorvel/orvak", 6, {{"title", "Add it"}, {"user", "outsider"}, {"head", "x"}});
    // stranger comments twice so that a repeated login can show whether it is looked up again.
    for (const std::string login : {"dorvel", "stranger", "stranger"}) {
        forge_.addComment(
            "dorvel/orvak", 6,
            {{"user", login}, {"body", "by " + login}, {"created_at", "2025-03-01T10:00:00Z"}});
    }
    forge_.addCollaborator("dorvel/orvak", "dorvel");
    // The part both flags share. The author is marked as a non-collaborator even when only
    // collaborators' comments are shown.
    const std::string head =
        "# #6 Add it (open)\n\n"
        "@outsider (not a collaborator) \u00b7 x \u2192 main \u00b7 "
        "https://forge.example/dorvel/orvak/pulls/6\n\n_(no body)_\n"
        "\n---\n**@dorvel** \u00b7 2025-03-01 10:00\n\nby dorvel\n";
    const struct {
        const char* flag;
        std::string rest;
    } cases[] = {
        {"--comments",
         "\n---\n**@stranger** (not a collaborator) \u00b7 2025-03-01 10:00\n\nby stranger\n"
         "\n---\n**@stranger** (not a collaborator) \u00b7 2025-03-01 10:00\n\nby stranger\n"},
        {"--collaborators-only", "\n(2 comments by non-collaborators hidden)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // The lookups are counted per run, so the previous case's requests have to go first.
        forge_.server().clearRequests();
        const auto result =
            run(plainDir("plain"), at({"pr", "view", "6", "--repo", "dorvel/orvak", c.flag}));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, head + c.rest);
        std::size_t asked = 0;
        for (const auto& request : forge_.server().requests()) {
            asked += request.path.find("/collaborators/") != std::string::npos ? 1 : 0;
        }
        // Four names appear, the author and three commenters, but stranger's second comment reuses
        // the first answer.
        EXPECT_EQ(asked, 3u) << "outsider, dorvel and stranger, once each";
    }
}

TEST_F(PrE2E, ViewAndMergeRefusals) {
    const std::string plain = plainDir("plain");
    // These first three runs give no host or repository and stand outside a checkout, so the
    // argument checks must come before either is needed.
    expectFailure(run(plain, {"pr", "view", "0"}),
                  "PR number must be a positive integer, got \"0\"");
    expectFailure(run(plain, {"pr", "merge", "x"}),
                  "PR number must be a positive integer, got \"x\"");
    expectFailure(run(plain, {"pr", "view"}), "accepts 1 arg(s), received 0");
    expectFailure(run(plain, at({"pr", "view", "9", "--repo", "dorvel/orvak"})),
                  R"(Forgejo returned HTTP 404: {"errors":[],"message":"The target couldn't be )"
                  R"(found.","url":"https://forge.example/api/swagger"})");
    // Valid JSON of the wrong shape, an array where one object is expected, to reach the parsing
    // error instead of an HTTP one.
    forge_.server().on("GET", "/api/v1/repos/dorvel/orvak/pulls/3",
                       testing::FakeResponse::json(200, "[]"));
    const auto malformed = run(plain, at({"pr", "view", "3", "--repo", "dorvel/orvak"}));
    EXPECT_EQ(lastLine(malformed.err),
              "parsing response: json: cannot unmarshal array into Go value of type pullRequest");
}

TEST_F(PrE2E, MergeInEachStyle) {
    const std::string plain = plainDir("plain");
    std::int64_t number = 30;
    for (const char* style :
         {"merge", "squash", "rebase", "rebase-merge", "fast-forward-only", "manually-merged"}) {
        // Each style needs its own pull, 30 to 35, since a merged one is refused the second time,
        // as the check after the loop shows.
        forge_.addPull("dorvel/orvak", number, {{"title", style}});
        std::vector<std::string> args = {"pr", "merge", std::to_string(number), "--repo",
                                         "dorvel/orvak"};
        // squash is left to the default: no --style is passed, yet the body must still say
        // "squash".
        if (std::string(style) != "squash") args.insert(args.end(), {"--style", style});
        const auto result = run(plain, at(args));
        ASSERT_EQ(result.exitCode, 0) << style << ": " << result.err;
        EXPECT_EQ(result.out, "PR #" + std::to_string(number) + " merged.\n");
        EXPECT_EQ(posts().back().path,
                  "/api/v1/repos/dorvel/orvak/pulls/" + std::to_string(number) + "/merge");
        EXPECT_EQ(posts().back().body, std::string(R"({"Do":")") + style + "\"}");
        ++number;
    }
    expectFailure(run(plain, at({"pr", "merge", "30", "--repo", "dorvel/orvak"})),
                  R"(merge PR #30: HTTP 405: {"message":"PR already merged",)"
                  R"("url":"https://forge.example/api/swagger"})");
    // Pull 31 is already merged too, but the answer is 422 and not 405, so the fake judges the
    // style first. The program passes the unknown style on without checking it.
    expectFailure(run(plain, at({"pr", "merge", "31", "--repo", "dorvel/orvak", "--style", "x"})),
                  R"(merge PR #31: HTTP 422: {"message":"[Do]: In",)"
                  R"("url":"https://forge.example/api/swagger"})");
}

}  // namespace
}  // namespace orvak
