#include "net/http_client.h"
#include "net/http_client_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::RecordedRequest;
using orvak::testing::ScopedEnv;
using orvak::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A loopback port nobody listens on (bound once, then released).
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Clears every variable that changes the client's trust or proxy choice for the test's duration.
class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        for (const char* name :
             {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
              "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
            env_.unset(name);
        }
    }

    ScopedEnv env_;
};

struct MethodCase {
    std::string method;
    std::string body;
};

class HttpClientMethodTest : public HttpClientTest,
                             public ::testing::WithParamInterface<MethodCase> {};

TEST_P(HttpClientMethodTest, SendsMethodBodyAndHeadersOverTls) {
    const TestCa ca;
    FakeHttpServer server(ca);
    env_.set("SSL_CERT_FILE", ca.caPath());
    server.on("*", "/api/item", [](const RecordedRequest& request) {
        FakeResponse answer = FakeResponse::json(201, R"({"echo":")" + request.method + "\"}");
        answer.headers = {{"X-Reply", "one"}, {"X-Reply", "two"}};
        return answer;
    });

    const HttpClient client(10s);
    const HttpHeaders headers = {{"Authorization", "token abc"}, {"Content-Type", "text/plain"}};
    HttpRequest request{GetParam().method,
                        server.url() + "/api/item?state=open&q=a+b",
                        headers,
                        GetParam().body,
                        {},
                        {}};
    auto response = client.send(request);

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"echo":")" + GetParam().method + "\"}");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("x-reply"), "one");
    EXPECT_EQ(std::count_if(response->headers.begin(), response->headers.end(),
                            [](const auto& header) { return header.first == "X-Reply"; }),
              2);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, GetParam().method);
    EXPECT_EQ(seen[0].path, "/api/item");
    EXPECT_EQ(seen[0].query, "state=open&q=a+b");
    EXPECT_EQ(seen[0].queryParam("q"), "a b");
    EXPECT_EQ(seen[0].body, GetParam().body);
    EXPECT_EQ(seen[0].header("Authorization"), "token abc");
    EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
    EXPECT_FALSE(seen[0].hasHeader("Accept"));
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpClientMethodTest,
                         ::testing::Values(MethodCase{"GET", ""}, MethodCase{"POST", R"({"a":1})"},
                                           MethodCase{"PUT", "put body"},
                                           MethodCase{"PATCH", R"({"state":"closed"})"},
                                           MethodCase{"DELETE", R"({"url":"http://x/wakeup"})"},
                                           MethodCase{"DELETE", ""}),
                         [](const ::testing::TestParamInfo<MethodCase>& c) {
                             return c.param.method + (c.param.body.empty() ? "" : "WithBody");
                         });

TEST_F(HttpClientTest, ConvenienceMethodsSendTheirVerbAndAddNoContentType) {
    FakeHttpServer server;
    server.on("*", "/x", FakeResponse::text(200, "ok"));
    const HttpClient client;
    const std::string url = server.url() + "/x";

    ASSERT_TRUE(client.get(url));
    ASSERT_TRUE(client.post(url, "p"));
    ASSERT_TRUE(client.put(url, "u"));
    ASSERT_TRUE(client.patch(url, ""));
    ASSERT_TRUE(client.del(url));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5U);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", ""}, {"POST", "p"}, {"PUT", "u"}, {"PATCH", ""}, {"DELETE", ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].method, expected[i].first);
        EXPECT_EQ(seen[i].body, expected[i].second);
        EXPECT_FALSE(seen[i].hasHeader("Content-Type")) << seen[i].method;
    }
    // An empty PATCH still says how long its body is.
    EXPECT_EQ(seen[3].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, TlsWithoutTrustedCaFails) {
    const TestCa ca;
    FakeHttpServer server(ca);
    server.on("GET", "/x", FakeResponse::text(200, "ok"));

    auto response = HttpClient(10s).get(server.url() + "/x");

    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(),
                StartsWith(fmt::format("Get \"{}/x\": ", server.url())));
    EXPECT_THAT(response.error().message(), HasSubstr("certificate"));
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST_F(HttpClientTest, BasicAuthReachesTheServer) {
    FakeHttpServer server;
    server.on("POST", "/token", FakeResponse::json(200, "{}"));

    HttpRequest request{"POST",         server.url() + "/token",      {},
                        "grant_type=x", std::pair{"alice", "s3cret"}, {}};
    auto response = HttpClient(10s).send(request);

    ASSERT_TRUE(response) << response.error().message();
    ASSERT_TRUE(server.waitForRequests(1, 1s));
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseWithItsBody) {
    FakeHttpServer server;
    server.on("POST", "/repos/o/r/issues/1/comments",
              FakeResponse::json(422, "{\"message\":\"bad\"}\n"));

    auto response = HttpClient(10s).post(server.url() + "/repos/o/r/issues/1/comments", "{}");

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 422);
    EXPECT_EQ(response->body, "{\"message\":\"bad\"}\n");
}

TEST_F(HttpClientTest, UnroutedPathGetsTheFakesNotFound) {
    FakeHttpServer server;

    auto response = HttpClient(10s).get(server.url() + "/nothing");

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "404 page not found\n");
}

TEST_F(HttpClientTest, TimeoutIsReportedWithMethodAndUrl) {
    FakeHttpServer server;
    server.on("GET", "/slow", FakeResponse::text(200, "late"), 30s);

    auto response = HttpClient(300ms).get(server.url() + "/slow");

    ASSERT_FALSE(response);
    EXPECT_THAT(
        response.error().message(),
        StartsWith(fmt::format("Get \"{}/slow\": Operation timed out after ", server.url())));
}

TEST_F(HttpClientTest, StopSignalCancelsACallInFlightAndLaterCalls) {
    FakeHttpServer server;
    server.on("GET", "/held", FakeResponse::text(200, "late"), 30s);
    StopSignal stop;
    const HttpClient client(60s, &stop);

    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        server.waitForRequests(1);
        stop.requestStop();
    });
    auto response = client.get(server.url() + "/held");
    stopper.join();
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              fmt::format("Get \"{}/held\": request canceled", server.url()));
    EXPECT_LT(took, 3s);
    auto later = client.get(server.url() + "/held");
    ASSERT_FALSE(later);
    EXPECT_THAT(later.error().message(), HasSubstr("request canceled"));
    EXPECT_EQ(server.requestCount(), 1U);
}

TEST_F(HttpClientTest, ClientWithAnUnrequestedStopSignalWorksAsUsual) {
    FakeHttpServer server;
    server.on("POST", "/echo",
              [](const RecordedRequest& request) { return FakeResponse::text(201, request.body); });
    StopSignal stop;

    auto response = HttpClient(10s, &stop).post(server.url() + "/echo", "payload");

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "payload");
}

TEST_F(HttpClientTest, ConnectionRefusedIsReportedWithCurlsReason) {
    const int port = closedPort();

    auto response = HttpClient(10s).post(fmt::format("http://127.0.0.1:{}/broadcast", port), "{}");

    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(),
                ::testing::MatchesRegex(fmt::format(
                    R"(Post "http://127\.0\.0\.1:{0}/broadcast": Failed to connect to )"
                    R"(127\.0\.0\.1 port {0} after [0-9]+ ms: Couldn't connect to server)",
                    port)));
}

TEST_F(HttpClientTest, ErrorsNeverShowSecrets) {
    const int port = closedPort();
    const HttpClient client(10s);

    auto refused = client.get(fmt::format("http://bob:hunter2@127.0.0.1:{}/x", port),
                              {{"Authorization", "token T0K3N"}});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                StartsWith(fmt::format("Get \"http://bob:***@127.0.0.1:{}/x\": ", port)));
    EXPECT_THAT(refused.error().message(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(refused.error().message(), Not(HasSubstr("T0K3N")));

    FakeHttpServer server;
    auto injected =
        client.get(server.url() + "/x", {{"Authorization", "token T0K3N\r\nX-Evil: 1"}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(),
              fmt::format("Get \"{}/x\": invalid header field value for \"Authorization\"",
                          server.url()));
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST_F(HttpClientTest, LargeBodyIsSentWithoutExpectContinue) {
    FakeHttpServer server;
    server.on("POST", "/wakeup", FakeResponse::json(202, "{}"));
    const std::string body(2048, 'x');

    auto response = HttpClient(10s).post(server.url() + "/wakeup", body,
                                         {{"Content-Type", "application/json"}});

    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(server.requestCount(), 1U);
    EXPECT_FALSE(server.requests()[0].hasHeader("Expect"));
    EXPECT_EQ(server.requests()[0].body, body);
}

TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
    FakeHttpServer server;
    server.on("GET", "/healthz", FakeResponse::text(200, "orvak-slot-1"));
    const std::string deadProxy = fmt::format("http://127.0.0.1:{}", closedPort());
    env_.set("http_proxy", deadProxy).set("HTTP_PROXY", deadProxy);

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto response =
            HttpClient(10s).get(fmt::format("http://{}:{}/healthz", host, server.port()));
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->body, "orvak-slot-1");
    }
}

struct ProxyCase {
    std::string name;
    // "FAKE" stands for the fake proxy's URL, "DEAD" for a closed port.
    std::vector<std::pair<std::string, std::string>> env;
};

class HttpClientProxyTest : public HttpClientTest,
                            public ::testing::WithParamInterface<ProxyCase> {};

// The fake plays the proxy: a proxied request arrives with the absolute URL as its target, and the
// made-up host is never looked up.
TEST_P(HttpClientProxyTest, SendsThroughTheProxyFromTheEnvironment) {
    FakeHttpServer proxy;
    proxy.on("GET", "*", FakeResponse::text(200, "via proxy"));
    const std::string dead = fmt::format("http://127.0.0.1:{}", closedPort());
    for (const auto& [name, value] : GetParam().env) {
        env_.set(name, value == "FAKE" ? proxy.url() : value == "DEAD" ? dead : value);
    }

    auto response = HttpClient(10s).get("http://forge.orvak.invalid/api/v1/version");

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "via proxy");
    ASSERT_EQ(proxy.requestCount(), 1U);
    EXPECT_EQ(proxy.requests()[0].target, "http://forge.orvak.invalid/api/v1/version");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientProxyTest,
    ::testing::Values(
        ProxyCase{"LowerCase", {{"http_proxy", "FAKE"}}},
        ProxyCase{"UpperCase", {{"HTTP_PROXY", "FAKE"}}},
        ProxyCase{"UpperCaseWins", {{"HTTP_PROXY", "FAKE"}, {"http_proxy", "DEAD"}}},
        ProxyCase{"EmptyUpperCaseIgnored", {{"HTTP_PROXY", ""}, {"http_proxy", "FAKE"}}},
        ProxyCase{"NoProxyForOtherHosts", {{"http_proxy", "FAKE"}, {"no_proxy", "example.org"}}}),
    [](const ::testing::TestParamInfo<ProxyCase>& c) { return c.param.name; });

struct SettingsCase {
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::string proxy;
    std::string noProxy;
};

class TransportSettingsTest : public HttpClientTest,
                              public ::testing::WithParamInterface<SettingsCase> {};

// Which proxy a request would use, for cases that cannot be run without leaving loopback.
TEST_P(TransportSettingsTest, PicksProxyBySchemeAndNeverForLoopback) {
    for (const auto& [name, value] : GetParam().env) env_.set(name, value);

    auto parts = detail::parseUrl(GetParam().url);
    ASSERT_TRUE(parts) << parts.error().message();
    const auto settings = detail::transportSettingsFor(*parts);

    EXPECT_EQ(settings.proxy, GetParam().proxy);
    EXPECT_EQ(settings.noProxy, GetParam().noProxy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransportSettingsTest,
    ::testing::Values(
        SettingsCase{"https://forge.example/x", {{"http_proxy", "http://p:1"}}, "", ""},
        SettingsCase{"https://forge.example/x",
                     {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:1"}},
                     "http://s:1",
                     ""},
        SettingsCase{"https://forge.example/x",
                     {{"HTTPS_PROXY", "http://S:1"}, {"https_proxy", "http://s:1"}},
                     "http://S:1",
                     ""},
        SettingsCase{"http://forge.example/x", {{"https_proxy", "http://s:1"}}, "", ""},
        SettingsCase{
            "http://forge.example/x",
            {{"http_proxy", "http://p:1"}, {"NO_PROXY", ".example"}, {"no_proxy", "other"}},
            "http://p:1",
            ".example"},
        SettingsCase{"http://forge.example/x",
                     {{"http_proxy", "http://p:1"}, {"no_proxy", "forge.example"}},
                     "http://p:1",
                     "forge.example"},
        SettingsCase{"http://127.0.0.1:8080/x", {{"http_proxy", "http://p:1"}}, "", ""},
        SettingsCase{"http://127.1.2.3/x", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
        SettingsCase{"http://LocalHost:9/x", {{"http_proxy", "http://p:1"}}, "", ""},
        SettingsCase{"https://[::1]:9/x", {{"https_proxy", "http://s:1"}}, "", ""},
        SettingsCase{"http://128.0.0.1/x", {{"http_proxy", "http://p:1"}}, "http://p:1", ""},
        SettingsCase{
            "http://localhost.example/x", {{"http_proxy", "http://p:1"}}, "http://p:1", ""}));

TEST_F(HttpClientTest, RedirectsFollowGoRules) {
    FakeHttpServer server;
    server.on("POST", "/see-other", FakeResponse{303, "", "", {{"Location", "/target"}}});
    server.on("PUT", "/temporary", FakeResponse{307, "", "", {{"Location", "/target"}}});
    server.on("*", "/target", [](const RecordedRequest& request) {
        return FakeResponse::text(200, request.method + ":" + request.body);
    });
    const HttpClient client(10s);

    auto converted =
        client.post(server.url() + "/see-other", "payload", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(converted->body, "GET:");
    EXPECT_FALSE(server.requestsTo("GET", "/target").at(0).hasHeader("Content-Type"));

    auto kept = client.put(server.url() + "/temporary", "payload");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->body, "PUT:payload");
}

TEST_F(HttpClientTest, RedirectToAnotherHostDropsCredentials) {
    FakeHttpServer server;
    server.on(
        "GET", "/start",
        FakeResponse{
            302, "", "", {{"Location", fmt::format("http://localhost:{}/end", server.port())}}});
    server.on("GET", "/end", FakeResponse::text(200, "end"));

    HttpRequest request{"GET",
                        server.url() + "/start",
                        {{"Authorization", "Bearer secret"}, {"X-Api-Key", "k"}, {"X-Keep", "1"}},
                        "",
                        std::pair{"alice", "s3cret"},
                        {"x-api-key"}};
    auto response = HttpClient(10s).send(request);

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "end");
    const auto start = server.requestsTo("GET", "/start");
    const auto end = server.requestsTo("GET", "/end");
    ASSERT_EQ(start.size(), 1U);
    ASSERT_EQ(end.size(), 1U);
    EXPECT_TRUE(start[0].hasHeader("Authorization"));
    EXPECT_FALSE(end[0].hasHeader("Authorization"));
    EXPECT_EQ(start[0].header("X-Api-Key"), "k");
    EXPECT_FALSE(end[0].hasHeader("X-Api-Key")) << "named as a credential";
    EXPECT_EQ(end[0].header("X-Keep"), "1");
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTenRedirects) {
    FakeHttpServer server;
    server.on("GET", "/loop", FakeResponse{302, "", "", {{"Location", "/loop"}}});

    auto response = HttpClient(10s).get(server.url() + "/loop");

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Get \"/loop\": stopped after 10 redirects");
    EXPECT_EQ(server.requestCount(), 11U);
}

TEST_F(HttpClientTest, UnsupportedSchemeIsReported) {
    auto response = HttpClient().get("ftp://127.0.0.1/x");

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpClientTest, TrustsCaFromSslCertDir) {
    const TestCa ca;
    FakeHttpServer server(ca);
    server.on("GET", "/x", FakeResponse::text(200, "ok"));
    env_.set("SSL_CERT_DIR", ca.directory());

    auto response = HttpClient(10s).get(server.url() + "/x");

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "ok");
}

TEST_F(HttpClientTest, FakeAnswersFromItsLatestMatchingRoute) {
    FakeHttpServer server;
    server.on("*", "/api/*", FakeResponse::text(200, "prefix"));
    server.on("GET", "/api/exact", FakeResponse::text(200, "first"));
    server.on("GET", "/api/exact", FakeResponse::text(201, "replaced"));
    const HttpClient client(10s);

    EXPECT_EQ(client.get(server.url() + "/api/exact")->body, "replaced");
    EXPECT_EQ(client.post(server.url() + "/api/exact", "")->body, "prefix");
    EXPECT_EQ(client.get(server.url() + "/api/a%2Fb")->body, "prefix");
    EXPECT_EQ(client.get(server.url() + "/other")->status, 404);
    EXPECT_EQ(server.requestsTo("GET", "/api/a%2Fb").size(), 1U);
    EXPECT_FALSE(server.waitForRequests(5, 50ms));
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
    FakeHttpServer server;
    server.on("POST", "/n",
              [](const RecordedRequest& request) { return FakeResponse::text(200, request.body); });
    const HttpClient client(20s);
    std::atomic<int> matched{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string body = fmt::format("{}-{}", t, i);
                auto response = client.post(server.url() + "/n", body);
                if (response && response->body == body) ++matched;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(matched.load(), 20);
    EXPECT_EQ(server.requestCount(), 20U);
}

}  // namespace
}  // namespace orvak::net
