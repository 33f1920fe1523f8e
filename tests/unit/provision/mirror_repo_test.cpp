// `forgejo mirror-repo` against the fake forge.

#include "provision/mirror_repo.h"

#include <gtest/gtest.h>

#include "provision_harness.h"

namespace orvak::provision::test {
namespace {

using testing::FakeResponse;

// The name is what follows the last slash, less a ".git" suffix. A trailing slash therefore gives
// an empty name, as does ".git" alone, while "git" has no dot and stays whole.
TEST(MirrorRepo, NameFromTheUrl) {
    struct Case {
        const char* url;
        const char* name;
    };
    for (const Case& c : {
             Case{"https://github.com/google/googletest.git", "googletest"},
             Case{"https://github.com/google/googletest", "googletest"},
             Case{"https://github.com/google/", ""},
             Case{"repo.git", "repo"},
             Case{".git", ""},
             Case{"git", "git"},
         }) {
        EXPECT_EQ(repoNameFromUrl(c.url), c.name) << c.url;
    }
}

TEST(MirrorRepo, TheBodyCarriesEveryMemberInOrder) {
    EXPECT_EQ(encodeMigrateRequest({"https://x/a<b>.git", "a", "dorvel", true, "8h0m0s", false}),
              R"({"clone_addr":"https://x/a\u003cb\u003e.git","repo_name":"a",)"
              R"("repo_owner":"dorvel","mirror":true,"mirror_interval":"8h0m0s","private":false})");
}

class MirrorRepoTest : public ProvisionTest {
protected:
    // The base constructor runs first and unsets this variable, so setting it here takes effect.
    // The value is the one the fake forge accepts.
    MirrorRepoTest() { env_.set("FORGEJO_TOKEN", kAdminToken); }
};

TEST_F(MirrorRepoTest, CreatesTheMirrorAndPrintsTheConfigmapLine) {
    // The host is given with a trailing slash, yet the request below must arrive at
    // /api/v1/repos/migrate without a doubled slash.
    const CommandRun run = runCommand(
        {"forgejo", "mirror-repo", "https://github.com/google/googletest.git", "--host",
         forge_.host() + "/", "--owner", "mirrors", "--private", "--mirror-interval", "1h"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Mirrored: https://forge.test/mirrors/googletest\n"
              "Add to sourcebot configmap: \"dorvel/googletest\"\n");
    const auto requests = forge_.server().requestsTo("POST", "/api/v1/repos/migrate");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].body,
        R"({"clone_addr":"https://github.com/google/googletest.git","repo_name":"googletest",)"
        R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"1h","private":true})");
    // The value from FORGEJO_TOKEN is sent after the word "token", not "Bearer".
    EXPECT_EQ(requests[0].header("Authorization"), "token admin-secret-token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(MirrorRepoTest, Failures) {
    forge_.addRepo("dorvel/taken");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string host = forge_.host();
    for (const Case& c : {
             Case{{"https://x/taken", "--owner", "dorvel"}, "repository already exists on Forgejo"},
             Case{{"https://x/", "--owner", "dorvel"},
                  "Forgejo returned HTTP 422: {\"message\":\"[RepoName]: Required\",\"url\":\"\"}"},
             Case{{"https://x/y"}, "--owner is required"},
             Case{{}, "accepts 1 arg(s), received 0"},
         }) {
        std::vector<std::string> args{"forgejo", "mirror-repo", "--host", host};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandRun run = runCommand(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(errorMessage(run), c.message);
    }

    // The status signals success, but the body is an array where an object is expected, so
    // decoding must fail. The canned answer is set after the loop because the cases there need the
    // fake's own replies.
    forge_.server().on("POST", "/api/v1/repos/migrate", FakeResponse::json(201, "[1]"));
    const CommandRun undecodable =
        runCommand({"forgejo", "mirror-repo", "--host", host, "https://x/z", "--owner", "o"});
    EXPECT_EQ(errorMessage(undecodable),
              "parsing response: json: cannot unmarshal array into Go value of type "
              "provision.migrateRepoResponse");

    // This run lacks --owner too, yet the message is about the token, so the token is looked up
    // before the owner is checked. The fixture's private HOME keeps a tea configuration on the
    // developer's machine from supplying one.
    env_.unset("FORGEJO_TOKEN");
    const CommandRun noToken =
        runCommand({"forgejo", "mirror-repo", "--host", host, "https://x/y"});
    EXPECT_EQ(errorMessage(noToken), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace orvak::provision::test
