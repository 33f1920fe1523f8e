// Background delivery: fan-out, retries, give-up, isolation of slow targets, bounds, shutdown.

#include <atomic>

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay/fanout.h"
#include "relay_harness.h"
#include "support/fake_http_server.h"

namespace orvak::relay {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::RecordedRequest;
using std::chrono::milliseconds;

FanoutOptions fastOptions() {
    FanoutOptions options;
    options.backoff = {milliseconds(10), milliseconds(20)};
    options.attemptTimeout = std::chrono::seconds(30);
    options.workers = 4;
    return options;
}

bool hasLine(const LogCapture& log, const std::string& text) {
    return log.text().find(text) != std::string::npos;
}

TEST(Fanout, PostsTheBodyToEveryTarget) {
    Fanout fanout(fastOptions());
    FakeHttpServer a;
    FakeHttpServer b;
    a.on("POST", "/wakeup", FakeResponse::text(200, ""));
    b.on("POST", "/hook", FakeResponse::text(204, ""));
    EXPECT_EQ(
        fanout.enqueue({a.url() + "/wakeup", b.url() + "/hook"}, R"({"event":"x","repo":""})"), 2u);
    ASSERT_TRUE(a.waitForRequests(1));
    ASSERT_TRUE(b.waitForRequests(1));
    for (const auto& request : {a.requests().at(0), b.requests().at(0)}) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, R"({"event":"x","repo":""})");
    }
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 2; }));
    EXPECT_EQ(fanout.pending(), 0u);
}

TEST(Fanout, RetriesAFlakyTargetInOrderUntilItAnswers) {
    LogCapture log;
    Fanout fanout(fastOptions());
    FakeHttpServer target;
    std::atomic<int> calls{0};
    target.on("POST", "/wakeup", [&](const RecordedRequest&) {
        return ++calls <= 2 ? FakeResponse::text(503, "busy") : FakeResponse::text(200, "");
    });
    fanout.enqueue({target.url() + "/wakeup"}, "first");
    fanout.enqueue({target.url() + "/wakeup"}, "second");
    ASSERT_TRUE(target.waitForRequests(4));
    std::vector<std::string> bodies;
    for (const auto& request : target.requests()) bodies.push_back(request.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "first", "first", "second"}));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 2; }));
    EXPECT_EQ(fanout.counters().retried, 2u);
    EXPECT_EQ(fanout.counters().failed, 0u);
    EXPECT_TRUE(hasLine(
        log, "relay: delivery to " + target.url() + "/wakeup failed: HTTP 503; retry 1 in 0.01s"))
        << log.text();
}

TEST(Fanout, GivesUpAfterTheLastRetryAndMovesOn) {
    LogCapture log;
    Fanout fanout(fastOptions());
    FakeHttpServer target;
    target.on("POST", "/wakeup", [](const RecordedRequest& request) {
        return request.body == "doomed" ? FakeResponse::text(500, "") : FakeResponse::text(200, "");
    });
    const std::string url = target.url() + "/wakeup";
    fanout.enqueue({url}, "doomed");
    fanout.enqueue({url}, "next");
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 1; }));
    EXPECT_EQ(target.requestCount(), 4u) << "three attempts, then the next delivery";
    EXPECT_EQ(fanout.counters().failed, 1u);
    EXPECT_EQ(fanout.counters().retried, 2u);
    EXPECT_TRUE(
        hasLine(log, "relay: delivery to " + url + " failed: HTTP 500; giving up after 3 attempts"))
        << log.text();
}

TEST(Fanout, ASlowOrDeadTargetDoesNotHoldBackTheOthers) {
    auto options = fastOptions();
    options.backoff = {std::chrono::minutes(5)};
    Fanout fanout(options);
    FakeHttpServer healthy;
    FakeHttpServer silent;  // answers only after the test is over
    healthy.on("POST", "/wakeup", FakeResponse::text(200, ""));
    silent.on("POST", "/wakeup", FakeResponse::text(200, ""), std::chrono::minutes(5));
    const std::vector<std::string> urls = {silent.url() + "/wakeup", "http://127.0.0.1:1/wakeup",
                                           healthy.url() + "/wakeup"};
    for (int i = 0; i < 5; ++i) fanout.enqueue(urls, "event " + std::to_string(i));
    ASSERT_TRUE(healthy.waitForRequests(5));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 5; }));
    EXPECT_TRUE(test::eventually([&] { return silent.requestCount() == 1u; }))
        << "its first delivery is still waiting for an answer";
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().retried == 1; }))
        << "the refused target waits for its retry";
    EXPECT_EQ(fanout.pending(), 10u);
}

TEST(Fanout, DropsDeliveriesBeyondItsBounds) {
    LogCapture log;
    auto options = fastOptions();
    options.maxPendingPerTarget = 2;
    options.maxPending = 3;
    Fanout fanout(options);
    FakeHttpServer silent;
    silent.on("POST", "*", FakeResponse::text(200, ""), std::chrono::minutes(5));
    EXPECT_EQ(fanout.enqueue({silent.url() + "/a"}, "1"), 1u);
    EXPECT_EQ(fanout.enqueue({silent.url() + "/a"}, "2"), 1u);
    EXPECT_EQ(fanout.enqueue({silent.url() + "/a", silent.url() + "/b"}, "3"), 1u) << "/a is full";
    EXPECT_EQ(fanout.enqueue({silent.url() + "/c"}, "4"), 0u) << "all queues together are full";
    EXPECT_EQ(fanout.counters().dropped, 2u);
    EXPECT_TRUE(hasLine(
        log, "relay: delivery to " + silent.url() + "/a dropped: too many pending deliveries"));
}

TEST(Fanout, ShutdownAbandonsAttemptsUnderWayAndDiscardsTheRest) {
    LogCapture log;
    Fanout fanout(fastOptions());
    FakeHttpServer silent;
    silent.on("POST", "*", FakeResponse::text(200, ""), std::chrono::minutes(5));
    fanout.enqueue({silent.url() + "/a"}, "1");
    fanout.enqueue({silent.url() + "/a"}, "2");
    ASSERT_TRUE(silent.waitForRequests(1));
    EXPECT_EQ(fanout.shutdown(milliseconds(50)), 1u);
    EXPECT_TRUE(hasLine(log, "relay: 1 pending deliveries not sent (not kept across restarts)"))
        << log.text();
    EXPECT_TRUE(hasLine(log, "relay: abandoning 1 deliveries under way")) << log.text();
    EXPECT_EQ(fanout.enqueue({silent.url() + "/a"}, "3"), 0u);
    EXPECT_EQ(fanout.shutdown(milliseconds(50)), 0u);
}

}  // namespace
}  // namespace orvak::relay
