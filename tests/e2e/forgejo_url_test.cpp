// The one-shot forge commands against a forge reached by full URL over plain HTTP, their --json
// records, and what they say when the forge's address is wrong.

#include "forgejo_harness.h"
#include "support/ports.h"

namespace orvak {
namespace {

// Runs the one-shot forge commands against a second fake that speaks plain HTTP, next to the HTTPS
// one inherited from the harness. The two hold different records, so the output or the request
// count tells which forge a command reached. The tests cover the JSON records, which setting wins
// when several name a forge, and the error text when nothing answers at the address.
class ForgeUrlE2E : public ForgejoE2E {
protected:
    ForgeUrlE2E() {
        // The brackets here and the quotes in the issue body are there to exercise JSON escaping.
        // Fields not set, such as the author and creation time, come from the fake's defaults and
        // show up in the expected records.
        plain_.addPull("dorvel/orvak", 7, {{"title", "a <fix>"}, {"head", "feat/x"}});
        plain_.addIssue("dorvel/orvak", 12, {{"title", "broken"}, {"body", "it \"fails\""}});
        plain_.addComment("dorvel/orvak", 12, {{"body", "seen"}, {"user", "kiv"}});
    }

    // `args` followed by --repo dorvel/orvak and --forgejo-url of the plain fake.
    std::vector<std::string> plainAt(std::vector<std::string> args) const {
        // The repository is named outright because these tests run in a plain directory with no
        // origin to take it from.
        args.insert(args.end(), {"--repo", "dorvel/orvak", "--forgejo-url", plain_.url()});
        return args;
    }

    // Has the same token as the inherited fake, so the FORGEJO_TOKEN that run() sets works for
    // both.
    testing::FakeForgejoApi plain_{"tok", testing::FakeForgejoApi::PlainHttp{}};
};

TEST_F(ForgeUrlE2E, CommandsReachAPlainHttpForgeByUrl) {
    const std::string dir = plainDir("plain");
    const auto list = run(dir, plainAt({"pr", "ls", "--json"}));
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out,
              R"([{"number":7,"title":"a \u003cfix\u003e","state":"open","author":"dorvel",)"
              R"("head":"feat/x","base":"main","created_at":"2025-01-31T10:00:00Z",)"
              R"("url":"https://forge.example/dorvel/orvak/pulls/7"}])"
              "\n");
    // With --json, standard error must stay empty on success.
    EXPECT_EQ(list.err, "");

    // Left without its closing brace on purpose: the plain view closes it with "}", while the view
    // with comments goes on with a "comments" key.
    const std::string issueRecord =
        R"({"number":12,"title":"broken","state":"open","author":"dorvel",)"
        R"("created_at":"2025-01-31T10:00:00Z","url":"https://forge.example/dorvel/orvak/issues/12",)"
        R"("body":"it \"fails\"")";
    const auto issue = run(dir, plainAt({"issue", "view", "12", "--json"}));
    ASSERT_EQ(issue.exitCode, 0) << issue.err;
    EXPECT_EQ(issue.out, issueRecord + "}\n");

    const auto withComments = run(dir, plainAt({"issue", "view", "12", "--json", "--comments"}));
    ASSERT_EQ(withComments.exitCode, 0) << withComments.err;
    EXPECT_EQ(withComments.out,
              issueRecord +
                  R"(,"comments":[{"id":1000,"author":"kiv","created_at":"2025-02-01T09:15:00Z",)"
                  R"("body":"seen"}]})"
                  "\n");
    expectFailure(run(dir, plainAt({"issue", "view", "12", "--json", "--collaborators-only"})),
                  "--json and --collaborators-only exclude each other");

    const auto comment = run(dir, plainAt({"comment", "12", "--body", "hi"}));
    ASSERT_EQ(comment.exitCode, 0) << comment.err;
    // Prints only the new comment's id. The seeded comment has 1000, so the next one is 1001.
    EXPECT_EQ(comment.out, "1001\n");
    ASSERT_EQ(plain_.postedComments().size(), 1u);
    EXPECT_EQ(plain_.postedComments()[0]["body"], "hi");
    // The HTTPS fake must have seen nothing, which shows that every command above went to the
    // given URL.
    EXPECT_EQ(forge_.server().requestCount(), 0u);
}

// ORVAK_FORGEJO_URL stands for --forgejo-url; a --host on the command line wins over it.
TEST_F(ForgeUrlE2E, TheUrlComesFromTheEnvironmentUnlessHostIsGiven) {
    const std::string dir = plainDir("plain");
    extraEnv_ = {{"ORVAK_FORGEJO_URL", plain_.url()}};
    // Pull 3 exists only on the HTTPS fake and pull 7 only on the plain one, so the number in the
    // output identifies the forge.
    forge_.addPull("dorvel/orvak", 3, {{"title", "on https"}});

    const auto fromEnv = run(dir, {"pr", "ls", "--repo", "dorvel/orvak", "--json"});
    ASSERT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
    EXPECT_NE(fromEnv.out.find(R"("number":7)"), std::string::npos) << fromEnv.out;

    // The environment still holds the plain URL in this run; only the added --host turns it to the
    // other forge.
    const auto byHost = run(dir, at({"pr", "ls", "--repo", "dorvel/orvak", "--json"}));
    ASSERT_EQ(byHost.exitCode, 0) << byHost.err;
    EXPECT_NE(byHost.out.find(R"("number":3)"), std::string::npos) << byHost.out;
    EXPECT_EQ(byHost.out.find(R"("number":7)"), std::string::npos) << byHost.out;
}

// What a user sees when the forge's address is wrong: the setting that named it and what to do.
TEST_F(ForgeUrlE2E, AnUnreachableForgeNamesItsSetting) {
    const std::string dir = plainDir("plain");
    const std::string closed = "127.0.0.1:" + std::to_string(testing::freePort());
    // The listing's default query, open pulls with a limit of 20, which is part of the address in
    // the error message.
    const std::string api = "/api/v1/repos/dorvel/orvak/pulls?state=open&limit=20";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string message;
    };
    // One case for each way of naming the forge. The advice follows the setting: both URL forms
    // suggest the URL pair, while --host suggests --host or ORVAK_FORGEJO_HOST.
    const std::vector<Case> cases = {
        {{"--forgejo-url", "http://" + closed},
         {},
         "(the forge named by --forgejo-url; is Forgejo running? set --forgejo-url or "
         "ORVAK_FORGEJO_URL)"},
        {{},
         {{"ORVAK_FORGEJO_URL", "http://" + closed}},
         "(the forge named by ORVAK_FORGEJO_URL; is Forgejo running? set --forgejo-url or "
         "ORVAK_FORGEJO_URL)"},
        {{"--host", closed},
         {},
         "(the forge named by --host; is Forgejo running? set --host or ORVAK_FORGEJO_HOST)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Assigned even when empty, so that the URL from the second case doesn't leak into the
        // third.
        extraEnv_ = c.env;
        std::vector<std::string> args = {"pr", "ls", "--repo", "dorvel/orvak"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = run(dir, args);
        EXPECT_EQ(result.exitCode, 1);
        const std::string message = lastLine(result.err);
        // The connection text is libcurl's own wording. Start and end are checked separately,
        // leaving whatever stands between them open.
        EXPECT_TRUE(message.ends_with(": Couldn't connect to server " + c.message)) << message;
        // A bare host is contacted over https, while the URL cases carry their own http. The size
        // test keeps args[0] from being read in the case without arguments.
        const std::string scheme = c.args.size() == 2 && c.args[0] == "--host" ? "https" : "http";
        EXPECT_TRUE(message.starts_with("Get \"" + scheme + "://" + closed + api + "\": "))
            << message;
    }
    expectFailure(run(dir, {"pr", "ls", "--repo", "dorvel/orvak", "--forgejo-url", closed}),
                  "invalid --forgejo-url \"" + closed +
                      "\": a URL starts with http:// or https:// (did you mean \"http://" + closed +
                      "\"?)");
}

}  // namespace
}  // namespace orvak
