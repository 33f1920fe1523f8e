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
    // Runs before each test body. The callback adds /metrics to the server that also carries the
    // dispatcher's routes, so a test can cause events and read the counters through one harness.
    void SetUp() override {
        h.startServer([this](net::HttpServer& server) { mountMetrics(server, *h.dispatcher); });
    }

    // GoogleTest builds a new fixture object per test, so each one starts with two free slots and
    // an empty queue.
    Harness h{{"orvak-slot-1", "orvak-slot-2"}, notServed()};
};

TEST_F(DispatcherMetricsTest, ReportsAnswersSlotsAndQueue) {
    // The expected text has the next HELP line straight after the request counter's TYPE line,
    // with no sample between them. The scrape being answered is therefore not counted in its own
    // answer.
    const auto idle = h.request("GET", "/metrics");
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

    // Issues 144 and 145 take the two slots and 146 is queued, which gives busy 2, free 0 and
    // queue length 1 below.
    for (int issue : {144, 145, 146}) {
        EXPECT_EQ(h.request("POST", "/wakeup", commentEvent(issue, "/claude fix it")).status, 200);
    }
    // A 404 from a known route keeps that route's label, while a path with no route is counted
    // under "unmatched".
    EXPECT_EQ(h.request("POST", "/slot/free", R"({"slot":"orvak-slot-9"})").status, 404);
    EXPECT_EQ(h.request("GET", "/nowhere").status, 404);
    ASSERT_TRUE(eventually([this] { return h.queue().size() == 1; }));

    // The second scrape shows one GET of /metrics, the idle one, because it does not count itself.
    const std::string body = h.request("GET", "/metrics").body;
    // Each entry is searched for by itself, so the order of the series does not matter. The
    // newline at the end pins the value: "} 1" followed by a newline does not match a count of 10.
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
    EXPECT_EQ(h.request("DELETE", "/metrics").status, 405);
}

TEST_F(DispatcherMetricsTest, CountsCommentsTheForgeRefusedByKindAndReason) {
    struct Case {
        int status;
        const char* reason;
    };
    // Incremented before use, so the rounds send issues 301 to 304. Each round yields a new pair
    // of kind and reason, which is why the expected count stays 1.
    int issue = 300;
    for (const auto& c : {Case{401, "unauthorized"}, Case{404, "not_found"}, Case{422, "refused"},
                          Case{502, "server_error"}}) {
        SCOPED_TRACE(c.reason);
        // Must be set before the request, since the refusal has to meet the comment that this
        // request causes. The wakeup itself still answers 200.
        h.forge.failComments(c.status, "no");
        // The first two requests are picked up by the two slots, the later ones queued.
        EXPECT_EQ(h.request("POST", "/wakeup", commentEvent(++issue, "/claude fix it")).status,
                  200);
        const std::string kind = issue <= 302 ? "picked_up" : "queued";
        const std::string expected = "orvak_dispatcher_comments_failed_total{comment=\"" + kind +
                                     "\",reason=\"" + c.reason + "\"} 1\n";
        // Declared outside the lambda so that the last scrape is still there for the checks and
        // the failure message after the polling.
        std::string body;
        EXPECT_TRUE(eventually([&] {
            body = h.request("GET", "/metrics").body;
            return body.find(expected) != std::string::npos;
        }));
        EXPECT_NE(body.find(expected), std::string::npos) << expected << "in:\n" << body;
        EXPECT_NE(body.find("# TYPE orvak_dispatcher_comments_failed_total counter\n"),
                  std::string::npos);
    }
}

TEST(DispatcherLivenessMetricsTest, CountLostSlotsAndTakeBacks) {
    HarnessOptions options = notServed();
    options.slotLostAfter = std::chrono::nanoseconds{0};  // lost at the first failed check
    Harness h({kSlot1, kSlot2}, options);
    h.startServer([&h](net::HttpServer& server) { mountMetrics(server, *h.dispatcher); });
    // Both slots are busy before one goes down, so the lost slot holds a request that can be taken
    // back.
    h.comment(7, "/claude one");
    h.comment(8, "/claude two");
    h.listener(kSlot1).goDown();
    // One round of checks is enough with a limit of zero. The request taken back finds the other
    // slot busy, so it waits in the queue.
    h.dispatcher->checkSlots();

    const auto response = h.request("GET", "/metrics");
    for (const std::string line : {
             "orvak_dispatcher_slots{state=\"busy\"} 1\n",
             "orvak_dispatcher_slots{state=\"free\"} 0\n",
             "orvak_dispatcher_slots{state=\"lost\"} 1\n",
             "# TYPE orvak_dispatcher_take_backs_total counter\n"
             "orvak_dispatcher_take_backs_total{reason=\"lost\"} 1\n"
             "orvak_dispatcher_take_backs_total{reason=\"max_busy\"} 0\n",
             "orvak_dispatcher_queue_length 1\n",
         }) {
        EXPECT_NE(response.body.find(line), std::string::npos) << line << "\nin:\n"
                                                               << response.body;
    }
}

}  // namespace
}  // namespace orvak::dispatcher::test
