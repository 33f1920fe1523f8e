// GET /metrics of the dispatcher: answers by route, slots by state, queue length.

#include "dispatcher/metrics.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

// The dispatcher's routes and /metrics on a server of the test's own.
class DispatcherMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.dispatcher->router(server);
        mountMetrics(server, *h.dispatcher);
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        serving = std::thread([this] { (void)server.serve(); });
    }
    void TearDown() override {
        server.close();
        if (serving.joinable()) serving.join();
    }

    net::HttpResponse send(const std::string& method, const std::string& path,
                           const std::string& body = {}) {
        net::HttpRequest request{
            method, "http://127.0.0.1:" + std::to_string(server.port()) + path, {}, body, {}, {}};
        auto response = client.send(request);
        if (!response) throw std::runtime_error(response.error().message());
        return *response;
    }

    static HarnessOptions unserved() {
        HarnessOptions options;
        options.serve = false;
        return options;
    }

    Harness h{{"orvak-slot-1", "orvak-slot-2"}, unserved()};
    net::HttpServer server;
    std::thread serving;
    net::HttpClient client{std::chrono::seconds{30}};
};

TEST_F(DispatcherMetricsTest, ReportsAnswersSlotsAndQueue) {
    const auto idle = send("GET", "/metrics");
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(idle.body.find("# TYPE orvak_dispatcher_http_requests_total counter\n"
                             "# HELP orvak_dispatcher_slots Configured slots by state (free, "
                             "busy or lost).\n"
                             "# TYPE orvak_dispatcher_slots gauge\n"
                             "orvak_dispatcher_slots{state=\"busy\"} 0\n"
                             "orvak_dispatcher_slots{state=\"free\"} 2\n"),
              std::string::npos)
        << idle.body;

    for (int issue : {144, 145, 146}) {
        EXPECT_EQ(send("POST", "/wakeup", commentEvent(issue, "/claude fix it")).status, 200);
    }
    EXPECT_EQ(send("POST", "/slot/free", R"({"slot":"orvak-slot-9"})").status, 404);
    EXPECT_EQ(send("GET", "/nowhere").status, 404);
    ASSERT_TRUE(eventually([this] { return h.queue().size() == 1; }));

    const std::string body = send("GET", "/metrics").body;
    for (const std::string line : {
             "orvak_dispatcher_http_requests_total{route=\"/metrics\",method=\"GET\",code=\"200\"} "
             "1\n",
             "orvak_dispatcher_http_requests_total{route=\"/slot/free\",method=\"POST\",code="
             "\"404\"} 1\n",
             "orvak_dispatcher_http_requests_total{route=\"/wakeup\",method=\"POST\",code=\"200\"}"
             " 3\n",
             "orvak_dispatcher_http_requests_total{route=\"unmatched\",method=\"GET\",code="
             "\"404\"} 1\n",
             "orvak_dispatcher_slots{state=\"busy\"} 2\n",
             "orvak_dispatcher_slots{state=\"free\"} 0\n",
             "orvak_dispatcher_slot_busy{slot=\"orvak-slot-1\"} 1\n",
             "orvak_dispatcher_slot_busy{slot=\"orvak-slot-2\"} 1\n",
             "# TYPE orvak_dispatcher_queue_length gauge\norvak_dispatcher_queue_length 1\n",
         }) {
        EXPECT_NE(body.find(line), std::string::npos) << line << "\nin:\n" << body;
    }
    EXPECT_EQ(send("DELETE", "/metrics").status, 405);
}

TEST_F(DispatcherMetricsTest, CountsCommentsTheForgeRefusedByKindAndReason) {
    struct Case {
        int status;
        const char* reason;
    };
    int issue = 300;
    for (const auto& c : {Case{401, "unauthorized"}, Case{404, "not_found"}, Case{422, "refused"},
                          Case{502, "server_error"}}) {
        SCOPED_TRACE(c.reason);
        h.forge.failComments(c.status, "no");
        // The first two requests are picked up by the two slots, the later ones queued.
        EXPECT_EQ(send("POST", "/wakeup", commentEvent(++issue, "/claude fix it")).status, 200);
        const std::string kind = issue <= 302 ? "picked_up" : "queued";
        const std::string expected = "orvak_dispatcher_comments_failed_total{comment=\"" + kind +
                                     "\",reason=\"" + c.reason + "\"} 1\n";
        std::string body;
        EXPECT_TRUE(eventually([&] {
            body = send("GET", "/metrics").body;
            return body.find(expected) != std::string::npos;
        }));
        EXPECT_NE(body.find(expected), std::string::npos) << expected << "in:\n" << body;
        EXPECT_NE(body.find("# TYPE orvak_dispatcher_comments_failed_total counter\n"),
                  std::string::npos);
    }
}

TEST(DispatcherLivenessMetricsTest, CountLostSlotsAndTakeBacks) {
    HarnessOptions options;
    options.slotLostAfter = std::chrono::nanoseconds{0};  // lost at the first failed check
    Harness h({kSlot1, kSlot2}, options);
    net::HttpServer server;
    mountMetrics(server, *h.dispatcher);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::thread serving([&server] { (void)server.serve(); });
    h.comment(7, "/claude one");
    h.comment(8, "/claude two");
    h.listener(kSlot1).goDown();
    h.dispatcher->checkSlots();

    auto response = net::HttpClient(std::chrono::seconds{10})
                        .get("http://127.0.0.1:" + std::to_string(server.port()) + "/metrics");
    server.close();
    serving.join();
    ASSERT_TRUE(response) << response.error().message();
    for (const std::string line : {
             "orvak_dispatcher_slots{state=\"busy\"} 1\n",
             "orvak_dispatcher_slots{state=\"free\"} 0\n",
             "orvak_dispatcher_slots{state=\"lost\"} 1\n",
             "# TYPE orvak_dispatcher_take_backs_total counter\n"
             "orvak_dispatcher_take_backs_total{reason=\"lost\"} 1\n"
             "orvak_dispatcher_take_backs_total{reason=\"max_busy\"} 0\n",
             "orvak_dispatcher_queue_length 1\n",
         }) {
        EXPECT_NE(response->body.find(line), std::string::npos) << line << "\nin:\n"
                                                                << response->body;
    }
}

}  // namespace
}  // namespace orvak::dispatcher::test
