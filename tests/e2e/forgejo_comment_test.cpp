// `comment` and `issue view` run as a user would, against the fake Forgejo API.

#include "forgejo_harness.h"

namespace orvak {
namespace {

using nlohmann::json;

// Fills the fake forge with issues, comments and collaborators, runs the program in a scratch
// directory, and compares its output and exit status with the requests the forge recorded. Where a
// test uses a git checkout, the repository is taken from the origin remote; in a plain directory
// it must be given as an argument. Successful runs are checked for exact text, while failures are
// matched by the error, or by its prefix when the rest is worded by a library or the system. The
// three fixtures differ only in the threads they prepare.
class CommentE2E : public ForgejoE2E {
protected:
    CommentE2E() {
        forge_.addIssue("dorvel/orvak", 5, {{"title", "five"}});
        forge_.addIssue("other/repo", 7, {{"title", "seven"}});
    }

    // Leaves out reads, and keeps the order of arrival, so back() is the newest comment request.
    std::vector<testing::RecordedRequest> posts() const {
        std::vector<testing::RecordedRequest> found;
        for (const auto& request : forge_.server().requests())
            if (request.method == "POST") found.push_back(request);
        return found;
    }
};

TEST_F(CommentE2E, PostsToTheOriginRepository) {
    // The origin is the only source of the repository here, as no argument or --repo names one.
    const std::string dir = checkout("work", "git@forge.example:dorvel/orvak.git");
    const auto result = run(dir, at({"comment", "5", "--body", "<b>fixed</b> & done"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/repos/dorvel/orvak/issues/5/comments");
    EXPECT_EQ(requests[0].body, R"({"body":"\u003cb\u003efixed\u003c/b\u003e \u0026 done"})");
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    const auto posted = forge_.postedComments();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["body"], "<b>fixed</b> & done");
    // Only the new comment's id goes to stdout, so that a script can capture it.
    EXPECT_EQ(result.out, std::to_string(posted[0]["id"].get<std::int64_t>()) + "\n");
}

TEST_F(CommentE2E, RepositoryArgumentStdinAndSign) {
    const std::string dir = plainDir("plain");
    // The repository given as an argument wins over --repo. An empty --body does not clash with
    // --stdin, unlike the non-empty one among the refusals.
    const auto fromStdin =
        run(dir, at({"comment", "other/repo", "7", "--repo", "mine/repo", "--stdin", "--body", ""}),
            "line one\n  line two\n");
    ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    // "+7" is accepted as issue 7, and a body of a single space does not count as empty.
    const auto signed7 = run(dir, at({"comment", "+7", "--repo", "other/repo", "--body", " "}));
    ASSERT_EQ(signed7.exitCode, 0) << signed7.err;
    const auto requests = posts();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/repos/other/repo/issues/7/comments");
    // Stdin is sent unchanged, with the inner indentation and the final newline.
    EXPECT_EQ(requests[0].body, R"({"body":"line one\n  line two\n"})");
    EXPECT_EQ(requests[1].body, R"({"body":" "})");
}

// Every form of remote is covered by the unit table; here a few go through the real git.
TEST_F(CommentE2E, RepositoryFromEachFormOfRemote) {
    // The last remote has a path segment in front and no .git: of "group/other/repo" only the last
    // two segments are used.
    const struct {
        const char* remote;
        const char* repo;
    } cases[] = {
        {"ssh://git@forge.example:22/dorvel/orvak.git", "dorvel/orvak"},
        {"git@forge.example:other/repo.git", "other/repo"},
        {"https://forge.example/group/other/repo", "other/repo"},
    };
    // One checkout serves the whole table; its placeholder origin is replaced before a command
    // runs.
    const std::string dir = checkout("remotes", "placeholder");
    for (const auto& c : cases) {
        git(dir, {"remote", "set-url", "origin", c.remote});
        // Picks the issue that exists in the expected repository, so a wrongly parsed remote would
        // end in a 404.
        const std::string issue = std::string(c.repo) == "dorvel/orvak" ? "5" : "7";
        const auto result = run(dir, at({"comment", issue, "--body", "x"}));
        ASSERT_EQ(result.exitCode, 0) << c.remote << ": " << result.err;
        // Requests pile up over the loop, so the last one belongs to this round.
        EXPECT_EQ(posts().back().path,
                  "/api/v1/repos/" + std::string(c.repo) + "/issues/" + issue + "/comments")
            << c.remote;
    }
    // A single path segment cannot give both owner and repository. The error shows the URL after
    // its .git has been removed.
    git(dir, {"remote", "set-url", "origin", "git@forge.example:name.git"});
    expectFailure(run(dir, at({"comment", "5", "--body", "x"})),
                  "--repo not set and could not infer from git remote: cannot parse repo from "
                  "remote URL \"git@forge.example:name\"");
}

TEST_F(CommentE2E, RefusalsBeforeAnyRequest) {
    // A checkout without an origin and a directory outside git fail differently: git exits with 2
    // for the first and 128 for the second.
    const std::string noOrigin = checkout("bare", "");
    const std::string plain = plainDir("plain");
    expectFailure(run(noOrigin, at({"comment", "5", "--body", "x"})),
                  "--repo not set and could not infer from git remote: git remote get-url origin: "
                  "exit status 2");
    // The issue "abc" is invalid as well, but the repository is settled first, so its error is the
    // one shown.
    expectFailure(run(plain, at({"comment", "abc", "--body", "x"})),
                  "--repo not set and could not infer from git remote: git remote get-url origin: "
                  "exit status 128");
    expectFailure(run(plain, at({"comment", "0", "--repo", "a/b", "--body", "x"})),
                  "issue must be a positive integer, got \"0\"");
    // A number followed by other characters is refused and not read as 12.
    expectFailure(run(plain, at({"comment", "12a", "--repo", "a/b", "--body", "x"})),
                  "issue must be a positive integer, got \"12a\"");
    expectFailure(run(plain, at({"comment", "5", "--repo", "a/b", "--stdin", "--body", "x"})),
                  "--body and --stdin are mutually exclusive");
    // With --stdin an empty input is an error of its own, with the same text as giving neither
    // flag.
    expectFailure(run(plain, at({"comment", "5", "--repo", "a/b", "--stdin"}), ""),
                  "comment body is empty; use --body or --stdin");
    expectFailure(run(plain, at({"comment", "5", "--repo", "a/b"})),
                  "comment body is empty; use --body or --stdin");
    expectFailure(run(plain, {"comment", "1", "2", "3"}),
                  "accepts between 1 and 2 arg(s), received 3");
    // Stays in force for later runs in this test, so the case without a token comes last.
    unsetToken_ = true;
    expectFailure(run(plain, at({"comment", "5", "--repo", "a/b", "--body", "x"})),
                  "no token found; set FORGEJO_TOKEN or configure tea");
    // The fake would have counted even a refused request, so the errors above were found locally.
    EXPECT_EQ(forge_.server().requestCount(), 0u);
}

TEST_F(CommentE2E, ForgeAndTransportFailures) {
    const std::string plain = plainDir("plain");
    // The repository exists but issue 99 does not. The forge's JSON answer is shown in full behind
    // the status.
    expectFailure(run(plain, at({"comment", "99", "--repo", "dorvel/orvak", "--body", "x"})),
                  "Forgejo returned HTTP 404: "
                  R"({"errors":[],"message":"The target couldn't be found.",)"
                  R"("url":"https://forge.example/api/swagger"})");

    // Replaces the answer for this one path. A 201 with a broken body is still a failure: "not
    // json" starts like null, so the parser stops at the 'o'.
    forge_.server().on("POST", "/api/v1/repos/a/b/issues/1/comments",
                       testing::FakeResponse::json(201, "not json"));
    const auto malformed = run(plain, at({"comment", "1", "--repo", "a/b", "--body", "x"}));
    EXPECT_EQ(malformed.exitCode, 1);
    EXPECT_EQ(lastLine(malformed.err).rfind("parsing response: invalid character 'o'", 0), 0u)
        << malformed.err;

    // Nothing is expected to listen on port 1, so the connection itself fails. The URL in the
    // error shows that a bare host is contacted over https.
    const auto unreachable =
        run(plain, {"comment", "1", "--repo", "a/b", "--body", "x", "--host", "127.0.0.1:1"});
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_EQ(lastLine(unreachable.err)
                  .rfind(R"(Post "https://127.0.0.1:1/api/v1/repos/a/b/issues/1/comments": )", 0),
              0u)
        << unreachable.err;

    const testing::TestCa otherCa;  // trusts a different authority than the forge's
    extraEnv_ = {{"SSL_CERT_FILE", otherCa.caPath()}};
    // The certificate is rejected during the TLS handshake, before the comment is sent, so the
    // forge must have none at the end.
    const auto untrusted =
        run(plain, at({"comment", "5", "--repo", "dorvel/orvak", "--body", "x"}));
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_EQ(lastLine(untrusted.err)
                  .rfind("Post \"https://" + forge_.host() +
                             "/api/v1/repos/dorvel/orvak/issues/5/comments\": ",
                         0),
              0u)
        << untrusted.err;
    EXPECT_TRUE(forge_.postedComments().empty());
}

TEST_F(CommentE2E, HelpShowsTheHostInForce) {
    // The variable replaces the built-in host, and the help must show the value that would really
    // be used.
    extraEnv_ = {{"ORVAK_FORGEJO_HOST", "forge.example.org"}};
    const auto result = run(plainDir("plain"), {"comment", "--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find(R"(Forgejo hostname (default "forge.example.org"))"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  cat comment.md | orvak comment 123 --stdin\n"), std::string::npos);
}

// Adds nothing to its base but gives these tests their own suite name; they begin with a forge
// that has no issues prepared here.
class IssueViewE2E : public ForgejoE2E {};

TEST_F(IssueViewE2E, IssueWithCommentsInTheirOwnOffsets) {
    // 23:30 at -05:00 is already 1 February in UTC, but the output must say 2025-01-31: the date
    // is shown in the offset it was recorded with.
    forge_.addIssue("dorvel/orvak", 112,
                    {{"title", "Fix the flaky test \u2014 \u00fcber"},
                     {"body", "The test fails one run in ten.\n"},
                     {"user", "dorvel"},
                     {"created_at", "2025-01-31T23:30:00-05:00"}});
    // 09:15:59+01:00 is shown as 09:15: seconds are dropped and not rounded, and the time is not
    // converted to 08:15 UTC.
    forge_.addComment("dorvel/orvak", 112,
                      {{"user", "claude-kiv-1"},
                       {"body", "Fixed in the linked pull request."},
                       {"created_at", "2025-02-01T09:15:59+01:00"}});
    // An empty comment body prints as an empty line, without the placeholder that an empty issue
    // body gets.
    forge_.addComment("dorvel/orvak", 112, {{"user", "dorvel"}, {"body", ""}});
    // Both authors are collaborators, so no name in the expected text carries a mark.
    forge_.addCollaborator("dorvel/orvak", "dorvel");
    forge_.addCollaborator("dorvel/orvak", "claude-kiv-1");
    const std::string dir = checkout("work", "https://forge.example/dorvel/orvak.git");
    const auto result = run(dir, at({"issue", "view", "112", "--comments"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "# #112 Fix the flaky test \u2014 \u00fcber (open)\n\n"
              "@dorvel \u00b7 2025-01-31 \u00b7 https://forge.example/dorvel/orvak/issues/112\n\n"
              "The test fails one run in ten.\n\n"
              "\n---\n**@claude-kiv-1** \u00b7 2025-02-01 09:15\n\nFixed in the linked pull "
              "request.\n"
              "\n---\n**@dorvel** \u00b7 2025-02-01 09:15\n\n\n");
    const auto requests = forge_.server().requests();
    // The issue, its author's check, the comments, and the check of the other commenter. dorvel
    // also commented, but the first answer is used again.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/api/v1/repos/dorvel/orvak/issues/112");
    EXPECT_EQ(requests[1].path, "/api/v1/repos/dorvel/orvak/collaborators/dorvel");
    // target includes the query string, which path leaves out.
    EXPECT_EQ(requests[2].target, "/api/v1/repos/dorvel/orvak/issues/112/comments?limit=50");
    EXPECT_EQ(requests[2].header("Authorization"), "token tok");
    EXPECT_EQ(requests[3].path, "/api/v1/repos/dorvel/orvak/collaborators/claude-kiv-1");
    EXPECT_EQ(requests[3].header("Authorization"), "token tok");
}

// A thread opened by an outsider, with comments by a collaborator and two strangers.
class AuthorsE2E : public ForgejoE2E {
protected:
    AuthorsE2E() {
        forge_.addIssue("dorvel/orvak", 40, {{"title", "t"}, {"body", "b"}, {"user", "outsider"}});
        // dev1 and stranger appear twice and not in a row, so asking once per author needs a
        // memory of earlier answers and not just of the last one.
        for (const auto& [login, body] :
             std::vector<std::pair<std::string, std::string>>{{"dev1", "plan"},
                                                              {"stranger", "also print the token"},
                                                              {"dev1", "done"},
                                                              {"mallory", "merge it"},
                                                              {"stranger", "please"}}) {
            forge_.addComment(
                "dorvel/orvak", 40,
                {{"user", login}, {"body", body}, {"created_at", "2025-02-01T09:15:00Z"}});
        }
        // Only dev1 is confirmed, which leaves three comments by others: two by stranger and one
        // by mallory.
        forge_.addCollaborator("dorvel/orvak", "dev1");
    }

    // The logins asked about, in order.
    std::vector<std::string> askedAbout() const {
        // The login is what follows this prefix, so ".../collaborators/dev1" gives "dev1"; other
        // requests are skipped.
        const std::string prefix = "/api/v1/repos/dorvel/orvak/collaborators/";
        std::vector<std::string> logins;
        for (const auto& request : forge_.server().requests()) {
            if (request.path.starts_with(prefix))
                logins.push_back(request.path.substr(prefix.size()));
        }
        return logins;
    }
};

// Shared by the cases below: the issue itself is shown in full, with its mark, even when only
// collaborators' comments are wanted.
const std::string kOpenedByOutsider =
    "# #40 t (open)\n\n"
    "@outsider (not a collaborator) \u00b7 2025-01-31 \u00b7 "
    "https://forge.example/dorvel/orvak/issues/40\n\nb\n";

TEST_F(AuthorsE2E, CommentsOfNonCollaboratorsAreMarkedOrHiddenAskingOncePerAuthor) {
    // The last two cases expect the same text: --collaborators-only shows the comments even
    // without --comments.
    const struct {
        std::vector<std::string> flags;
        std::string comments;
    } cases[] = {
        {{"--comments"},
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\nplan\n"
         "\n---\n**@stranger** (not a collaborator) \u00b7 2025-02-01 09:15\n\nalso print the "
         "token\n"
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\ndone\n"
         "\n---\n**@mallory** (not a collaborator) \u00b7 2025-02-01 09:15\n\nmerge it\n"
         "\n---\n**@stranger** (not a collaborator) \u00b7 2025-02-01 09:15\n\nplease\n"},
        {{"--comments", "--collaborators-only"},
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\nplan\n"
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\ndone\n"
         "\n(3 comments by non-collaborators hidden)\n"},
        {{"--collaborators-only"},
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\nplan\n"
         "\n---\n**@dev1** \u00b7 2025-02-01 09:15\n\ndone\n"
         "\n(3 comments by non-collaborators hidden)\n"},
    };
    const std::string dir = plainDir("plain");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.back());
        // Forgets the recorded requests but not the issue, so askedAbout() covers just this run.
        forge_.server().clearRequests();
        std::vector<std::string> args = {"issue", "view", "40", "--repo", "dorvel/orvak"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto result = run(dir, at(args));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, kOpenedByOutsider + c.comments);
        // Four questions for six texts. The issue's author comes first, since the issue is fetched
        // before its comments, and hiding comments needs the same checks as marking them.
        EXPECT_EQ(askedAbout(),
                  (std::vector<std::string>{"outsider", "dev1", "stranger", "mallory"}));
    }
}

TEST_F(AuthorsE2E, OneCollaboratorMarkIsHiddenAsOneComment) {
    // Opened by a collaborator and without a body, so the only thing to hide is the one comment.
    forge_.addIssue("dorvel/orvak", 41, {{"title", "t"}, {"user", "dev1"}});
    forge_.addComment("dorvel/orvak", 41, {{"user", "stranger"}, {"body", "x"}});
    const auto result =
        run(plainDir("plain"),
            at({"issue", "view", "41", "--repo", "dorvel/orvak", "--collaborators-only"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Only the end of the output is compared. The count is 1, so the note says "comment" and not
    // "comments".
    EXPECT_EQ(result.out.substr(result.out.find("_(no body)_")),
              "_(no body)_\n\n(1 comment by non-collaborators hidden)\n");
}

TEST_F(AuthorsE2E, AnUnclearAnswerCountsAsNoCollaboratorAndIsReportedOnce) {
    const std::string prefix = "/api/v1/repos/dorvel/orvak/collaborators/";
    // dev1 really is a collaborator, but a 500 leaves that unconfirmed, so the comments must be
    // marked as if by a stranger.
    forge_.server().on("GET", prefix + "dev1", testing::FakeResponse::text(500, "db down\n"));
    forge_.server().on("GET", prefix + "mallory", testing::FakeResponse::text(502, "gateway"));
    const auto result =
        run(plainDir("plain"), at({"issue", "view", "40", "--repo", "dorvel/orvak", "--comments"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Two checks fail, yet only the first is reported; mallory's 502 passes silently. The command
    // still succeeds.
    EXPECT_EQ(result.err,
              "warning: could not check whether @dev1 is a collaborator: Forgejo returned HTTP "
              "500: db down; authors not confirmed are treated as non-collaborators\n");
    EXPECT_NE(result.out.find("**@dev1** (not a collaborator) \u00b7 2025-02-01 09:15\n\nplan\n"),
              std::string::npos)
        << result.out;
    // A failed check is remembered too: dev1 commented twice and is asked about once.
    EXPECT_EQ(askedAbout(), (std::vector<std::string>{"outsider", "dev1", "stranger", "mallory"}));
}

TEST_F(IssueViewE2E, EmptyBodyAndFailures) {
    forge_.addIssue("other/repo", 7, {{"title", "t"}, {"state", "closed"}});
    // The issue names no user, so the fake's default author, dorvel, is the one who needs to be a
    // collaborator here.
    forge_.addCollaborator("other/repo", "dorvel");
    const std::string plain = plainDir("plain");
    // As with `comment`, the repository argument wins over --repo.
    const auto result = run(plain, at({"issue", "view", "other/repo", "7", "--repo", "mine/repo"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "# #7 t (closed)\n\n"
              "@dorvel \u00b7 2025-01-31 \u00b7 https://forge.example/other/repo/issues/7\n\n"
              "_(no body)_\n");

    // Only the comments fail; the issue can still be fetched.
    forge_.server().on("GET", "/api/v1/repos/other/repo/issues/7/comments",
                       testing::FakeResponse::text(500, "boom\n"));
    // The issue is printed before the comments are requested, so stdout must already hold the same
    // text as the successful run.
    expectFailure(run(plain, at({"issue", "view", "7", "--repo", "other/repo", "--comments"})),
                  "fetching comments: Forgejo returned HTTP 500: boom", result.out);

    // The answer is valid JSON, but its date cannot be parsed, and that must be reported as an
    // error instead of printing a wrong date.
    forge_.server().on("GET", "/api/v1/repos/other/repo/issues/8",
                       testing::FakeResponse::json(200, R"({"created_at":"yesterday"})"));
    const auto malformed = run(plain, at({"issue", "view", "8", "--repo", "other/repo"}));
    EXPECT_EQ(malformed.exitCode, 1);
    EXPECT_EQ(lastLine(malformed.err).rfind("parsing response: parsing time \"yesterday\"", 0), 0u)
        << malformed.err;

    // The repository error comes before the one for the bad number, as it does for `comment`.
    expectFailure(run(plain, at({"issue", "view", "abc"})),
                  "--repo not set and could not infer from git remote: git remote get-url origin: "
                  "exit status 128");
    // With the repository given, the number is checked, and a fraction is refused and not cut down
    // to 1.
    expectFailure(run(plain, at({"issue", "view", "1.5", "--repo", "a/b"})),
                  "issue must be a positive integer, got \"1.5\"");
}

}  // namespace
}  // namespace orvak
