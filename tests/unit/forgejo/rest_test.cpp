// The shared request conventions.

#include "forgejo/rest.h"

#include "forge_fixture.h"

namespace orvak::forgejo {
namespace {

// Checks how URLs and headers are put together, then sends GET and POST requests to the fixture's
// fake server and looks at what it recorded. The two calls treat a refusal differently: the GET
// turns a 404 into an error, while the POST hands back a 409 with its body for the caller to
// judge.
TEST(ApiUrl, JoinsBaseAndPath) {
    EXPECT_EQ(apiUrl("https://h/", "/repos/x"), "https://h/api/v1/repos/x");
    EXPECT_EQ(apiUrl("https://h//", "repos/x"), "https://h/api/v1/repos/x");
    // Trailing slashes of the base are dropped, but the path is left alone apart from gaining a
    // leading slash when it has none, so its own double slash survives.
    EXPECT_EQ(apiUrl("https://h", "//repos"), "https://h/api/v1//repos");
    // A host given without a scheme gets https.
    EXPECT_EQ(baseUrl("forge.example"), "https://forge.example");
}

TEST(NewPostRequest, CarriesTheThreeHeaders) {
    const auto request = newPostRequest("https://h/api/v1/x", "secret", "{}");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "{}");
    const net::HttpHeaders expected = {{"Authorization", "token secret"},
                                       {"Content-Type", "application/json"},
                                       {"Accept", "application/json"}};
    EXPECT_EQ(request.headers, expected);
}

using RestTest = ForgeTest;

TEST_F(RestTest, GetReturnsTheBodyOrTheTrimmedRefusal) {
    forge_.server().on("GET", "/api/v1/ok", testing::FakeResponse::json(200, "[1]"));
    forge_.server().on("GET", "/api/v1/gone", testing::FakeResponse::text(404, "  not found\n"));
    const std::string base = "https://" + forge_.host() + "/";
    const auto body = forgejoGet(base, "/ok", "tok");
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "[1]");
    const auto requests = forge_.server().requestsTo("GET", "/api/v1/ok");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");

    // The path has no leading slash here and still reaches /api/v1/gone.
    const auto refused = forgejoGet(base, "gone", "tok");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Forgejo returned HTTP 404: not found");
}

TEST_F(RestTest, PostReturnsAnyStatusWithItsBody) {
    forge_.server().on("POST", "/api/v1/x", testing::FakeResponse::json(409, "{\"message\":1}\n"));
    const auto answer = forgejoPost("https://" + forge_.host(), "x", "tok", "{\"a\":1}");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 409);
    // Unlike the text in the GET's error, this body is not trimmed: the final newline is still
    // there.
    EXPECT_EQ(answer->body, "{\"message\":1}\n");
    const auto requests = forge_.server().requestsTo("POST", "/api/v1/x");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

}  // namespace
}  // namespace orvak::forgejo
