// The client's rules for redirects that leave the origin and its bounds on an answer's size and
// time.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/raw_peer.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::RawPeer;
using orvak::testing::RecordedRequest;
using orvak::testing::ScopedEnv;
using orvak::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Where a redirect leads, relative to the server that sends it.
enum class Hop { SameOrigin, OtherPort, OtherHost, OtherScheme };

struct RedirectCase {
    const char* name;
    Hop hop;
    bool keepsCredentials;
};

// The request with every kind of credential: Authorization, a cookie, a named key header and
// Basic authentication (on a second request, as it is sent as Authorization too).
HttpRequest credentialed(const std::string& url, bool basic) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"Cookie", "session=1"}, {"X-Api-Key", "k"}, {"X-Plain", "p"}};
    if (basic) {
        request.basicAuth = std::pair{std::string("alice"), std::string("s3cret")};
    } else {
        request.headers.emplace_back("Authorization", "token secret");
    }
    request.credentialHeaders = {"x-api-key"};
    return request;
}

class RedirectOriginTest : public ::testing::TestWithParam<RedirectCase> {
protected:
    RedirectOriginTest() {
        env_.unset("HTTP_PROXY").unset("http_proxy").unset("HTTPS_PROXY").unset("https_proxy");
        env_.set("SSL_CERT_FILE", ca_.caPath());
    }

    // The URL of /end on the server the hop leads to.
    std::string target(Hop hop) const {
        switch (hop) {
            case Hop::SameOrigin:
                return start_.url() + "/end";
            case Hop::OtherPort:
                return other_.url() + "/end";
            case Hop::OtherHost:
                return fmt::format("http://localhost:{}/end", start_.port());
            case Hop::OtherScheme:
                return secure_.url() + "/end";
        }
        return {};
    }

    ScopedEnv env_;
    TestCa ca_;
    FakeHttpServer start_;
    FakeHttpServer other_;
    FakeHttpServer secure_{ca_};
};

TEST_P(RedirectOriginTest, CredentialsStayWithinTheOrigin) {
    const RedirectCase& c = GetParam();
    start_.on("GET", "/start", FakeResponse{302, "", "", {{"Location", target(c.hop)}}});
    for (FakeHttpServer* server : {&start_, &other_, &secure_}) {
        server->on("GET", "/end", FakeResponse::text(200, "end"));
    }
    FakeHttpServer& landing = c.hop == Hop::OtherPort     ? other_
                              : c.hop == Hop::OtherScheme ? secure_
                                                          : start_;

    for (const bool basic : {false, true}) {
        landing.clearRequests();
        auto response = HttpClient(10s).send(credentialed(start_.url() + "/start", basic));
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->body, "end");
        const auto ends = landing.requestsTo("GET", "/end");
        ASSERT_EQ(ends.size(), 1U);
        const RecordedRequest& end = ends[0];
        for (const char* header : {"Authorization", "Cookie", "X-Api-Key"}) {
            EXPECT_EQ(end.hasHeader(header), c.keepsCredentials)
                << header << (basic ? " (basic)" : "");
        }
        EXPECT_EQ(end.header("X-Plain"), "p") << "not a credential";
    }
}

INSTANTIATE_TEST_SUITE_P(Hops, RedirectOriginTest,
                         ::testing::Values(RedirectCase{"same_origin", Hop::SameOrigin, true},
                                           RedirectCase{"other_port", Hop::OtherPort, false},
                                           RedirectCase{"other_host", Hop::OtherHost, false},
                                           RedirectCase{"other_scheme", Hop::OtherScheme, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(HttpClientBounds, RedirectFromHttpsToHttpIsRefused) {
    const TestCa ca;
    const ScopedEnv trust("SSL_CERT_FILE", ca.caPath());
    FakeHttpServer secure(ca);
    FakeHttpServer plain;
    secure.on("GET", "/start", FakeResponse{302, "", "", {{"Location", plain.url() + "/end"}}});

    auto response = HttpClient(10s).get(secure.url() + "/start", {{"Authorization", "token t"}});

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              fmt::format("Get \"{}/end\": refusing a redirect from https to http", plain.url()));
    EXPECT_EQ(plain.requestCount(), 0U);
}

TEST(HttpClientBounds, EndlessBodyIsCutAtTheCap) {
    const RawPeer peer(RawPeer::Behaviour::EndlessBody);
    for (const std::size_t cap : {std::size_t{100'000}, kDefaultBodyLimit}) {
        HttpRequest request;
        request.url = peer.url() + "/stream";
        request.bodyLimit = cap;
        auto response = HttpClient(20s).send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), ErrorKind::TooLarge);
        EXPECT_EQ(
            response.error().message(),
            fmt::format("Get \"{}/stream\": response body larger than {} bytes", peer.url(), cap));
    }
}

TEST(HttpClientBounds, ServerThatNeverAnswersIsCutAtTheCallsLimit) {
    const RawPeer peer(RawPeer::Behaviour::NeverAnswers);
    HttpRequest request;
    request.method = "POST";
    request.url = peer.url() + "/hang";
    request.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();

    auto response = HttpClient(30s).send(request);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::Timeout);
    EXPECT_THAT(response.error().message(),
                StartsWith(fmt::format("Post \"{}/hang\": Operation timed out", peer.url())));
}

TEST(HttpClientBounds, RefusedConnectionIsANetworkError) {
    std::string url;
    {
        const FakeHttpServer gone;
        url = gone.url();
    }
    auto response = HttpClient(5s).get(url + "/x");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::Network);
    EXPECT_THAT(response.error().message(), HasSubstr("Get \""));
}

}  // namespace
}  // namespace orvak::net
