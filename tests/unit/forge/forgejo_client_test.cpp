// The Forgejo client: its requests, paths and the wording of its refusals.

#include "forge/forgejo_client.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_forgejo_api.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace orvak::forge {
namespace {

using testing::FakeResponse;

class ForgejoClientTest : public ::testing::Test {
protected:
    ForgejoClientTest() {
        env_.set("SSL_CERT_FILE", forge_.caPath()).unset("SSL_CERT_DIR");
        for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
            env_.unset(proxy);
        }
    }

    ForgejoClient client() const { return ForgejoClient::forHost(forge_.host(), "tok"); }

    testing::FakeForgejoApi forge_{"tok"};
    testing::ScopedEnv env_;
    const RepoName repo_{"dorvel", "orvak"};
};

TEST(SplitRepo, TakesOwnerSlashNameOnly) {
    const auto name = splitRepo("dorvel/orvak");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->owner, "dorvel");
    EXPECT_EQ(name->name, "orvak");
    for (const char* bad : {"orvak", "/orvak", "dorvel/", "a/b/c", ""}) {
        const auto refused = splitRepo(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message(),
                  fmt::format("repository \"{}\" is not of the form owner/name", bad));
    }
}

TEST_F(ForgejoClientTest, GetCarriesTokenAndAcceptAndReturnsTheBodyOrTheTrimmedRefusal) {
    forge_.server().on("GET", "/api/v1/repos/dorvel/orvak/pulls/1", FakeResponse::json(200, "[1]"));
    forge_.server().on("GET", "/api/v1/repos/dorvel/orvak/pulls/2",
                       FakeResponse::text(404, "  not found\n"));
    const ForgejoClient trailing("https://" + forge_.host() + "//", "tok");

    const auto body = trailing.getPullRequest(repo_, 1);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "[1]");
    const auto requests = forge_.server().requestsTo("GET", "/api/v1/repos/dorvel/orvak/pulls/1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");

    const auto refused = client().getPullRequest(repo_, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Forgejo returned HTTP 404: not found");
    EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
}

TEST_F(ForgejoClientTest, PostSendsJsonWithTheThreeHeaders) {
    forge_.server().on("POST", "/api/v1/repos/dorvel/orvak/pulls",
                       FakeResponse::json(409, "{\"message\":1}\n"));

    const auto refused = client().createPullRequest(repo_, "{\"a\":1}");

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "create PR: HTTP 409: {\"message\":1}");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
    const auto requests = forge_.server().requestsTo("POST", "/api/v1/repos/dorvel/orvak/pulls");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

TEST(ForgejoClientPaths, EveryValueInAPathIsOneSegment) {
    testing::FakeHttpServer server;
    server.setFallback([](const auto&) { return FakeResponse::json(204, ""); });
    const ForgejoClient plain(server.url(), "tok");
    const RepoName odd{"o wn", "na?me"};

    ASSERT_TRUE(plain.dispatchWorkflow(odd, "../ci#1.yml", "main"));
    ASSERT_TRUE(plain.isCollaborator(odd, "u/ser").has_value());
    ASSERT_TRUE(plain.listPullRequests(odd, "open&limit=1", 20));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target,
              "/api/v1/repos/o%20wn/na%3Fme/actions/workflows/..%2Fci%231.yml/dispatches");
    EXPECT_EQ(requests[1].target, "/api/v1/repos/o%20wn/na%3Fme/collaborators/u%2Fser");
    EXPECT_EQ(requests[2].target,
              "/api/v1/repos/o%20wn/na%3Fme/pulls?state=open%26limit%3D1&limit=20");
}

TEST_F(ForgejoClientTest, AccountCallsWordTheirRefusals) {
    forge_.server().on("GET", "/api/v1/users/a%2Fb", FakeResponse::json(500, "{}"));
    forge_.server().on("POST", "/api/v1/admin/users", FakeResponse::json(422, " bad \n"));
    forge_.server().on("POST", "/api/v1/users/bot/tokens", FakeResponse::json(400, "taken"));

    const auto exists = client().userExists("a/b");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "GET users/a%2Fb returned HTTP 500");
    EXPECT_EQ(exists.error().kind(), ErrorKind::ServerError);

    const auto created = client().createUser("bot", "bot@x", "pw");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "create user \"bot\": HTTP 422: bad");
    EXPECT_EQ(created.error().kind(), ErrorKind::Unprocessable);

    const auto token = client().createToken("bot", "pw", "orvak-slot-1", {"read:user"});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(),
              "generate token for \"bot\": HTTP 400: taken (token name \"orvak-slot-1\" is "
              "already taken; run again a second later)");
    const auto tokenRequest = forge_.server().requestsTo("POST", "/api/v1/users/bot/tokens").at(0);
    EXPECT_EQ(tokenRequest.header("Authorization"), "Basic Ym90OnB3");
    EXPECT_EQ(nlohmann::json::parse(tokenRequest.body),
              nlohmann::json({{"name", "orvak-slot-1"}, {"scopes", {"read:user"}}}));
}

TEST_F(ForgejoClientTest, MigrationConflictIsItsOwnError) {
    forge_.server().on("POST", "/api/v1/repos/migrate", FakeResponse::json(409, "{}"));
    const auto migrated = client().migrateRepo("{}");
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().message(), "repository already exists on Forgejo");
    EXPECT_EQ(migrated.error().kind(), ErrorKind::Conflict);
}

TEST_F(ForgejoClientTest, AnotherTokenSharesEverythingElse) {
    forge_.server().on("GET", "/api/v1/repos/dorvel/orvak/issues/3", FakeResponse::json(200, "{}"));
    ASSERT_TRUE(client().withToken("slot-token").getIssue(repo_, 3));
    EXPECT_EQ(forge_.server().requests().back().header("Authorization"), "token slot-token");
}

}  // namespace
}  // namespace orvak::forge
