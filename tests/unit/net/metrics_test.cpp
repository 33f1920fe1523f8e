// The Prometheus text writer and the per-route request counter fed by a real server.

#include "net/metrics.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"

namespace orvak::net {
namespace {

// Covers the escaping in both places: backslash and newline in help text, and the double quote as
// well in label values. A sample without labels is written without braces, and a family without
// samples still gets its HELP and TYPE lines.
TEST(Metrics, WritesHelpTypeAndSamplesWithEscapedLabels) {
    const std::vector<MetricFamily> families = {
        {"orvak_things_total",
         "Things seen, by kind.\nSecond line with a \\ backslash.",
         MetricType::Counter,
         {{{{"kind", "plain"}}, 3}, {{{"kind", "quote\" back\\slash\nnewline"}, {"b", "2"}}, 1}}},
        {"orvak_queue_length", "Requests waiting.", MetricType::Gauge, {{{}, 0}}},
        {"orvak_empty_total", "Nothing yet.", MetricType::Counter, {}},
    };
    // The whole text is compared, so order counts too: families, samples and labels come out as
    // given, with kind before b rather than sorted by name.
    EXPECT_EQ(writeMetrics(families),
              "# HELP orvak_things_total Things seen, by kind.\\nSecond line with a \\\\ "
              "backslash.\n"
              "# TYPE orvak_things_total counter\n"
              "orvak_things_total{kind=\"plain\"} 3\n"
              "orvak_things_total{kind=\"quote\\\" back\\\\slash\\nnewline\",b=\"2\"} 1\n"
              "# HELP orvak_queue_length Requests waiting.\n"
              "# TYPE orvak_queue_length gauge\n"
              "orvak_queue_length 0\n"
              "# HELP orvak_empty_total Nothing yet.\n"
              "# TYPE orvak_empty_total counter\n");
}

TEST(Metrics, FormatsValuesAsTheTextFormatReadsThem) {
    // The results are compared as text, which also lets NaN be checked although it never equals
    // itself. Whole numbers carry no decimal point, and 1e20 is written with an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatMetricValue(value), text) << text;
}

// A server with two routes and /metrics, counting its answers.
class RequestCounterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("/a", [](const ServerRequest&) { return ServerResponse::text(200, "a"); });
        server.route("/b", [](const ServerRequest& r) {
            return ServerResponse::text(r.method == "POST" ? 201 : 405, "b");
        });
        // The handler reads the counter when a request arrives, so a scrape shows the counts of
        // that moment.
        server.route("/metrics", [this](const ServerRequest& r) {
            return metricsResponse(r, {counter->family("test_http_requests_total", "Answers.")});
        });
        countRequests(server, counter);
        // Port 0 lets the system choose a free port, so base can be built only after listen(). If
        // listening fails, SetUp ends before the thread starts, which is why TearDown asks
        // joinable().
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        serving = std::thread([this] { (void)server.serve(); });
        base = "http://127.0.0.1:" + std::to_string(server.port());
    }
    void TearDown() override {
        // Closing comes first so that serve() can return; a join before it would wait on a server
        // still running.
        server.close();
        if (serving.joinable()) serving.join();
    }

    // Returns 0 when no answer came, which is no HTTP status, so the caller's comparison fails as
    // well as the check here.
    int call(const std::string& method, const std::string& path) {
        auto response = client.send(HttpRequest{method, base + path, {}, {}, {}, {}});
        EXPECT_TRUE(response) << (response ? "" : response.error().message());
        return response ? response->status : 0;
    }

    // Declared before the server and so destroyed after it.
    std::shared_ptr<RequestCounter> counter = std::make_shared<RequestCounter>();
    HttpServer server;
    std::thread serving;
    std::string base;
    HttpClient client{std::chrono::seconds{10}};
};

TEST_F(RequestCounterTest, CountsAnswersByRouteMethodAndCode) {
    EXPECT_EQ(call("GET", "/a"), 200);
    // The query is not part of the route label: this call and the one before it make up the 2 for
    // /a with GET.
    EXPECT_EQ(call("GET", "/a?x=1"), 200);
    EXPECT_EQ(call("POST", "/b"), 201);
    EXPECT_EQ(call("GET", "/b"), 405);
    // Two different unknown paths share the route "unmatched", so request paths cannot add new
    // series to the output.
    EXPECT_EQ(call("GET", "/secret-path-1"), 404);
    EXPECT_EQ(call("GET", "/secret-path-2"), 404);
    // An unknown method is counted as "other", while the /a handler, which ignores the method,
    // still answers 200.
    EXPECT_EQ(call("BREW", "/a"), 200);

    // In the expected text GET on /b stands before POST, although POST was called first: the
    // samples do not follow the order of arrival.
    auto response = client.get(base + "/metrics");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The scrape itself is counted after it is answered, so it is not in its own answer.
    EXPECT_EQ(response->body,
              "# HELP test_http_requests_total Answers.\n"
              "# TYPE test_http_requests_total counter\n"
              "test_http_requests_total{route=\"/a\",method=\"GET\",code=\"200\"} 2\n"
              "test_http_requests_total{route=\"/a\",method=\"other\",code=\"200\"} 1\n"
              "test_http_requests_total{route=\"/b\",method=\"GET\",code=\"405\"} 1\n"
              "test_http_requests_total{route=\"/b\",method=\"POST\",code=\"201\"} 1\n"
              "test_http_requests_total{route=\"unmatched\",method=\"GET\",code=\"404\"} 2\n");

    // The route hands its requests to metricsResponse() whatever the method, so the 405 for a POST
    // is decided there.
    EXPECT_EQ(call("POST", "/metrics"), 405);
    auto again = client.get(base + "/metrics");
    ASSERT_TRUE(again);
    // By now the first scrape has been counted, and the one being answered has not, hence 1 and
    // not 2.
    EXPECT_NE(again->body.find("{route=\"/metrics\",method=\"GET\",code=\"200\"} 1\n"),
              std::string::npos);
    EXPECT_NE(again->body.find("{route=\"/metrics\",method=\"POST\",code=\"405\"} 1\n"),
              std::string::npos);
}

TEST_F(RequestCounterTest, CountsConcurrentRequestsExactly) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            // The returned status is dropped, but call() still reports a request that got no
            // answer. The threads share the fixture's one client.
            for (int i = 0; i < kEach; ++i) call("GET", "/a");
        });
    }
    for (auto& thread : threads) thread.join();
    const MetricFamily family = counter->family("n", "h");
    // The requests have the same route, method and code, so they must fall into one sample, worth
    // 4 * 25 = 100.
    ASSERT_EQ(family.samples.size(), 1u);
    EXPECT_EQ(family.samples[0].value, kThreads * kEach);
}

}  // namespace
}  // namespace orvak::net
