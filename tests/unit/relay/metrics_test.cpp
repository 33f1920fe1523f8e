// GET /metrics of the relay: its answers, webhooks, deliveries and registrations.

#include "relay/metrics.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay_harness.h"
#include "support/fake_http_server.h"

namespace orvak::relay {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;

// Checks the relay's metrics at two levels. The first test turns a fixed stats document into text
// and compares the whole of it, so names, help texts, escaping and order are pinned without any
// network. The fixture then runs a real Service behind an HTTP server, with a fake listener as the
// delivery target. Its test registers the listener, sends webhooks signed with this secret, waits
// until the delivery is counted and reads the numbers back from `/metrics`.
constexpr const char* kSecret = "webhook-secret";

TEST(RelayMetrics, RendersTheStatsDocument) {
    // The reason with quotes in it checks the escaping of label values: in the output each quote
    // must have a backslash before it.
    const auto stats = nlohmann::json::parse(R"({
        "received": 7, "accepted": 3, "ignored": 2, "duplicates": 1,
        "refused": {"bad_signature": 1, "odd \"reason\"": 2},
        "ignored_by_reason": {"no_listener": 2},
        "delivered": 5, "retried": 4, "failed": 1, "resumed": 0,
        "pending": 2, "registrations": 3, "unauthorized_registrations": 6})");
    // No request has been counted, so the first metric shows its HELP and TYPE lines with no
    // sample after them.
    const net::RequestCounter requests;
    EXPECT_EQ(net::writeMetrics(relayMetrics(stats, requests)),
              "# HELP orvak_relay_http_requests_total HTTP requests answered, by route, method and "
              "status code.\n"
              "# TYPE orvak_relay_http_requests_total counter\n"
              "# HELP orvak_relay_webhooks_received_total Webhooks received.\n"
              "# TYPE orvak_relay_webhooks_received_total counter\n"
              "orvak_relay_webhooks_received_total 7\n"
              "# HELP orvak_relay_webhooks_total Webhooks taken in, by outcome: accepted "
              "(delivered to the listeners), ignored (an event no listener acts on) or "
              "duplicate.\n"
              "# TYPE orvak_relay_webhooks_total counter\n"
              "orvak_relay_webhooks_total{outcome=\"accepted\"} 3\n"
              "orvak_relay_webhooks_total{outcome=\"ignored\"} 2\n"
              "orvak_relay_webhooks_total{outcome=\"duplicate\"} 1\n"
              "# HELP orvak_relay_webhooks_refused_total Webhooks refused, by reason.\n"
              "# TYPE orvak_relay_webhooks_refused_total counter\n"
              "orvak_relay_webhooks_refused_total{reason=\"bad_signature\"} 1\n"
              "orvak_relay_webhooks_refused_total{reason=\"odd \\\"reason\\\"\"} 2\n"
              "# HELP orvak_relay_webhooks_ignored_total Webhooks answered 200 and not delivered, "
              "by reason: no_event_header (no X-Forgejo-Event header), unknown_event, "
              "other_action (an action of the event that is not delivered) or no_listener (no "
              "listener registered for the event's repository).\n"
              "# TYPE orvak_relay_webhooks_ignored_total counter\n"
              "orvak_relay_webhooks_ignored_total{reason=\"no_listener\"} 2\n"
              "# HELP orvak_relay_deliveries_total Delivery attempts to listeners, by outcome: "
              "delivered, retried (failed and scheduled again) or failed (given up).\n"
              "# TYPE orvak_relay_deliveries_total counter\n"
              "orvak_relay_deliveries_total{outcome=\"delivered\"} 5\n"
              "orvak_relay_deliveries_total{outcome=\"retried\"} 4\n"
              "orvak_relay_deliveries_total{outcome=\"failed\"} 1\n"
              "# HELP orvak_relay_deliveries_resumed_total Deliveries read back from the store at "
              "start.\n"
              "# TYPE orvak_relay_deliveries_resumed_total counter\n"
              "orvak_relay_deliveries_resumed_total 0\n"
              "# HELP orvak_relay_deliveries_pending Deliveries stored and not yet delivered or "
              "given up.\n"
              "# TYPE orvak_relay_deliveries_pending gauge\n"
              "orvak_relay_deliveries_pending 2\n"
              "# HELP orvak_relay_registrations Listeners registered.\n"
              "# TYPE orvak_relay_registrations gauge\n"
              "orvak_relay_registrations 3\n"
              "# HELP orvak_relay_registrations_refused_total Registration requests refused for a "
              "missing or wrong token.\n"
              "# TYPE orvak_relay_registrations_refused_total counter\n"
              "orvak_relay_registrations_refused_total 6\n");

    // A number the document lacks leaves its sample out, not a made-up zero.
    const std::string partial =
        net::writeMetrics(relayMetrics(nlohmann::json::parse(R"({"pending": "x"})"), requests));
    // The pending number is a string here and the others are absent. A TYPE line directly followed
    // by the next HELP line proves that no sample was written between them.
    EXPECT_NE(partial.find("# TYPE orvak_relay_deliveries_pending gauge\n# HELP"),
              std::string::npos);
}

// The relay's routes and /metrics on a server of the test's own, with one listener.
class RelayMetricsTest : public ::testing::Test {
protected:
    // The routes are in place before the server starts to serve, so no request can meet a
    // half-built server. If opening the service fails, the ASSERT ends this method, the test body
    // is skipped and TearDown still runs.
    void SetUp() override {
        listener.on("POST", "/wakeup", FakeResponse::text(200, ""));
        auto opened = Service::open(test::serviceOptions(dir, kSecret));
        ASSERT_TRUE(opened) << opened.error().message();
        service = std::move(*opened);
        service->installRoutes(server);
        mountMetrics(server, *service);
        // Port 0 lets the system choose a free port, which `send` reads back from the server.
        // Listening before the thread starts means the port is known when SetUp returns.
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        // `serve` keeps its thread until the server is shut down, hence a thread of its own.
        serving = std::thread([this] { (void)server.serve(); });
    }
    // The order matters: the server stops and its thread is joined first, so that no route is
    // still using the service when it shuts down. Both checks are for a SetUp that ended early,
    // with no thread or no service.
    void TearDown() override {
        server.shutdown(std::chrono::seconds(5));
        // A thread that is still joinable when destroyed would end the whole test program.
        if (serving.joinable()) serving.join();
        if (service) service->shutdown(std::chrono::seconds(5));
    }

    // Sends one request to the test's server. An HTTP error status is a normal answer for the
    // caller to check, whereas a failed exchange throws, which gtest reports as a failure; callers
    // can thus read `.status` straight from the result.
    net::HttpResponse send(const std::string& method, const std::string& path,
                           std::string body = {}, net::HttpHeaders headers = {}) {
        net::HttpRequest request{method,
                                 "http://127.0.0.1:" + std::to_string(server.port()) + path,
                                 std::move(headers),
                                 std::move(body),
                                 {},
                                 {}};
        auto response = client.send(request);
        if (!response) throw std::runtime_error(response.error().message());
        return *response;
    }

    LogCapture logs;
    orvak::testing::TempDir dir;
    FakeHttpServer listener;
    // Declared after the directory and before the server: members are destroyed in reverse order,
    // so the server with its routes goes first, then the service, then the directory its data is
    // in.
    std::unique_ptr<Service> service;
    net::HttpServer server;
    std::thread serving;
    net::HttpClient client{std::chrono::seconds(20)};
};

TEST_F(RelayMetricsTest, CountsRequestsWebhooksDeliveriesAndRegistrations) {
    // The listener's port is known only at run time, so its URL is spliced between two raw
    // strings.
    const std::string registration =
        R"({"repo":"sample/app","url":")" + listener.url() + R"(/wakeup"})";
    EXPECT_EQ(send("POST", "/register", registration,
                   {{"Authorization", std::string("Bearer ") + test::kRegisterToken}})
                  .status,
              200);
    // The same registration without a token is refused. It adds to the refused count and leaves
    // the number of registrations at 1.
    EXPECT_EQ(send("POST", "/register", registration).status, 401);
    const test::Sample sample = test::loadSample("issue_comment-created-on-issue");
    // 202 means the webhook was accepted for delivery. The listener had to be registered before
    // this, or the event would have been ignored for want of one.
    EXPECT_EQ(send("POST", "/forgejo", sample.body, test::forgeHeaders(sample, kSecret)).status,
              202);
    // The very same delivery again is a duplicate: it is answered 200 so that the sender sees a
    // success, but nothing more is delivered.
    EXPECT_EQ(send("POST", "/forgejo", sample.body, test::forgeHeaders(sample, kSecret)).status,
              200);
    // Counted below under `missing_signature`. It is still received, which makes 3 = 1 accepted +
    // 1 duplicate + 1 refused.
    EXPECT_EQ(send("POST", "/forgejo", sample.body, test::forgeHeaders(sample, "")).status, 401);
    ASSERT_TRUE(listener.waitForRequests(1, std::chrono::seconds(10)));
    // The listener has the request before the relay has dealt with its answer. Without this wait
    // `/metrics` could still show 0 delivered and 1 pending.
    ASSERT_TRUE(test::eventually([this] {
        return service->fanout().counters().delivered == 1 && service->fanout().pending() == 0;
    }));

    const auto metrics = send("GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Each sample is searched for on its own, so the order of the lines does not matter here. The
    // line break at the end is part of the match: without it a value of 1 would also be found in
    // 10 or 12.
    for (const std::string line : {
             "orvak_relay_http_requests_total{route=\"/forgejo\",method=\"POST\",code=\"200\"} 1\n",
             "orvak_relay_http_requests_total{route=\"/forgejo\",method=\"POST\",code=\"202\"} 1\n",
             "orvak_relay_http_requests_total{route=\"/forgejo\",method=\"POST\",code=\"401\"} 1\n",
             "orvak_relay_http_requests_total{route=\"/register\",method=\"POST\",code=\"200\"} "
             "1\n",
             "orvak_relay_http_requests_total{route=\"/register\",method=\"POST\",code=\"401\"} "
             "1\n",
             "orvak_relay_webhooks_received_total 3\n",
             "orvak_relay_webhooks_total{outcome=\"accepted\"} 1\n",
             "orvak_relay_webhooks_total{outcome=\"duplicate\"} 1\n",
             "orvak_relay_webhooks_refused_total{reason=\"missing_signature\"} 1\n",
             "orvak_relay_deliveries_total{outcome=\"delivered\"} 1\n",
             "orvak_relay_deliveries_pending 0\n",
             "orvak_relay_registrations 1\n",
             "orvak_relay_registrations_refused_total 1\n",
         }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\nin:\n" << metrics.body;
    }
    // The path exists but takes no POST, hence 405 and not 404. Sent last, so it cannot show up in
    // the numbers checked above.
    EXPECT_EQ(send("POST", "/metrics").status, 405);
}

}  // namespace
}  // namespace orvak::relay
