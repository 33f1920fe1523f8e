// The two Sourcebot calls against a fake server over HTTPS: headers, bodies, paging, refusals.

#include "codesearch/client.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_sourcebot.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace orvak::codesearch {
namespace {

using testing::FakeResponse;
using testing::FakeSourcebot;

// Runs the real client functions against a local HTTPS server. Each test gets its own certificate
// authority, environment setting and server.
class SourcebotClientTest : public ::testing::Test {
protected:
    // The order of the members matters: `ca_` must exist before its path can go into SSL_CERT_FILE
    // and before the server can be set up with it. The variable makes the client accept the
    // server's certificate, so it has to be set before the first request.
    SourcebotClientTest() : env_("SSL_CERT_FILE", ca_.caPath()), server_(ca_) {}

    // Numbers the entries from 1 and puts the number into name, URL and id, so a test can see a
    // missing or misplaced page from the first and last entry. A count of 0 gives an empty list.
    std::vector<nlohmann::json> repos(int count) const {
        std::vector<nlohmann::json> list;
        for (int i = 1; i <= count; ++i) {
            list.push_back(testing::sourcebotRepo("forge/o/r" + std::to_string(i),
                                                  "https://w/r" + std::to_string(i), i));
        }
        return list;
    }

    testing::TestCa ca_;
    testing::ScopedEnv env_;
    FakeSourcebot server_;
};

TEST_F(SourcebotClientTest, ListFollowsEveryNextPage) {
    // With 30 entries to a page, 65 repositories need three pages of 30, 30 and 5.
    server_.setRepos(repos(65));
    const auto list = sourcebotListRepos(server_.url(), server_.apiKey());
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 65u);
    EXPECT_EQ(list->front().repoName, "forge/o/r1");
    EXPECT_EQ(list->back().repoName, "forge/o/r65");

    const auto requests = server_.repoRequests();
    ASSERT_EQ(requests.size(), 3u);
    // The first request has no query. The page numbers and sizes in the later ones come from the
    // server's next links.
    EXPECT_EQ(requests[0].target, "/api/repos");
    EXPECT_EQ(requests[1].target, "/api/repos?page=2&perPage=30");
    EXPECT_EQ(requests[2].target, "/api/repos?page=3&perPage=30");
    // The key has to go out with each page request, not just with the first.
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("X-Sourcebot-Api-Key"), server_.apiKey());
        EXPECT_EQ(request.body, "");
    }
}

TEST_F(SourcebotClientTest, ListOfAnOlderServerIsOnePage) {
    // 45 is more than one page of 30, so a client that counted entries instead of following links
    // would ask a second time. Here all 45 arrive in a single answer without a next link.
    server_.setRepos(repos(45));
    server_.setLegacyListing(true);
    const auto list = sourcebotListRepos(server_.url(), server_.apiKey());
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 45u);
    EXPECT_EQ(server_.repoRequests().size(), 1u);
}

TEST_F(SourcebotClientTest, ListRefusesANextLinkToAnotherHost) {
    // The page itself is valid and holds one repository. The call still fails as a whole, so the
    // caller does not mistake a partial list for a complete one.
    FakeResponse page = FakeResponse::json(200, nlohmann::json::array({repos(1)[0]}).dump());
    page.headers = {{"Link", "<https://attacker.example/api/repos?page=2>; rel=\"next\""}};
    server_.http().on("GET", "/api/repos", page);
    const auto list = sourcebotListRepos(server_.url(), server_.apiKey());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(),
              "refusing Sourcebot next-page link \"https://attacker.example/api/repos?page=2\": "
              "it leads away from " +
                  server_.url());
    EXPECT_EQ(server_.http().requestCount(), 1u);
}

TEST_F(SourcebotClientTest, ListFollowsABoundedNumberOfPages) {
    FakeResponse page = FakeResponse::json(200, "[]");
    // The page names itself as the next one, which without a limit would loop forever. With a
    // limit of 4, the fourth answer still has a next link, and the call fails instead of sending a
    // fifth request.
    page.headers = {{"Link", "</api/repos>; rel=\"next\""}};
    server_.http().on("GET", "/api/repos", page);
    const auto list = sourcebotListRepos(server_.url(), server_.apiKey(), 4);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "Sourcebot repository list has more than 4 pages");
    EXPECT_EQ(server_.http().requestCount(), 4u);
}

TEST_F(SourcebotClientTest, SearchPostsTheRequestAndDecodesTheAnswer) {
    server_.setSearchAnswer({{"stats", {{"totalMatchCount", 3}, {"fileCount", 1}}},
                             {"files", {{{"fileName", {{"text", "a.go"}}}, {"chunks", nullptr}}}},
                             {"isSearchExhaustive", true}});
    const auto response =
        sourcebotSearch(server_.url(), server_.apiKey(), {"func main", {"f/o/r"}, 5, 2, 10});
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(response->files.size(), 1u);
    EXPECT_EQ(response->files[0].fileName, "a.go");
    EXPECT_EQ(response->stats.totalMatchCount, 3);

    const auto requests = server_.searchRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("X-Sourcebot-Api-Key"), server_.apiKey());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body is compared as text, so a change in key order or spacing also fails here.
    EXPECT_EQ(requests[0].body,
              R"({"query":"func main","repos":["f/o/r"],"matches":5,"contextLines":2,)"
              R"("maxFileCount":10})");
}

TEST_F(SourcebotClientTest, TheApiKeyDoesNotFollowARedirectToAnotherHost) {
    const std::string elsewhere =
        "https://localhost:" + server_.host().substr(server_.host().rfind(':') + 1);
    // Status 307 keeps the method and body, so the redirected request arrives as a POST again and
    // can be looked up as one below.
    server_.http().on("POST", "/moved/api/search",
                      FakeResponse{307, "", "", {{"Location", elsewhere + "/api/search"}}});
    const auto found =
        sourcebotSearch(server_.url() + "/moved", server_.apiKey(), {"q", {}, 0, 0, 0});
    const auto redirected = server_.http().requestsTo("POST", "/api/search");
    // Checks first that the redirect was followed at all. Without a recorded request, the missing
    // header would prove nothing.
    ASSERT_EQ(redirected.size(), 1u);
    EXPECT_FALSE(redirected[0].hasHeader("X-Sourcebot-Api-Key"));
    EXPECT_FALSE(found) << "the other host refuses the request without the key";
}

// The steps share one server and replace its routes as they go. The wrong-key check must come
// before `/api/search` is given a fixed answer, since that answer no longer depends on the key.
TEST_F(SourcebotClientTest, ErrorPaths) {
    // 401: a wrong key; the body is the server's error document, trimmed.
    const auto refused = sourcebotSearch(server_.url(), "wrong", {"q", {}, 5, 0, 10});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              R"(Sourcebot returned HTTP 401: {"errorCode":"NOT_AUTHENTICATED",)"
              R"("message":"Not authenticated","statusCode":401})");

    // 404 with a body surrounded by white space.
    server_.http().on("GET", "/api/repos", FakeResponse::text(404, "  not found \n"));
    EXPECT_EQ(sourcebotListRepos(server_.url(), server_.apiKey()).error().message(),
              "Sourcebot returned HTTP 404: not found");

    // An answer that is not JSON.
    server_.http().on("POST", "/api/search", FakeResponse::text(200, "<html>proxy</html>"));
    EXPECT_EQ(
        sourcebotSearch(server_.url(), server_.apiKey(), {"q", {}, 5, 0, 0}).error().message(),
        "parsing response: invalid character '<' looking for beginning of value");

    // Nothing listening: the HTTP client's error, unwrapped.
    std::string closedUrl;
    {
        // Starts a server just to obtain a URL, then destroys it at the end of the scope, so that
        // the request below finds no listener on that port.
        const testing::FakeHttpServer closed(ca_);
        closedUrl = closed.url();
    }
    const auto unreachable = sourcebotListRepos(closedUrl, server_.apiKey());
    ASSERT_FALSE(unreachable);
    // rfind with position 0 tests for a prefix. The text after it describes the connection failure
    // and may differ between systems, so it is not compared.
    EXPECT_EQ(unreachable.error().message().rfind("Get \"" + closedUrl + "/api/repos\": ", 0), 0u)
        << unreachable.error().message();
}

}  // namespace
}  // namespace orvak::codesearch
