// Background delivery: fan-out, retries on each delivery's own schedule, give-up, the flush of a
// target that registers again, the byte bound, and pending deliveries kept across a stop.

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay/fanout.h"
#include "relay_harness.h"
#include "support/fake_http_server.h"
#include "support/peer_recorder.h"

namespace orvak::relay {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::RecordedRequest;
using std::chrono::milliseconds;

// Runs Fanout with its real worker threads against local fake servers and a store in a temporary
// directory. `accept` stores deliveries that the workers then send in the background, so tests
// wait on a server's requests or on Fanout's counters before they judge the outcome. The short
// back-off here lets retries happen within a test; tests that need a failed delivery to stay
// waiting replace it with five minutes. Unless a test names a lane, its deliveries share one and
// therefore go out in order.
FanoutOptions fastOptions() {
    FanoutOptions options;
    options.backoff = {milliseconds(10), milliseconds(20)};
    options.attemptTimeout = std::chrono::seconds(30);
    options.workers = 4;
    return options;
}

// Looks for the text anywhere in the captured log, so callers can pass just the stable start or
// middle of a message.
bool hasLine(const LogCapture& log, const std::string& text) {
    return log.text().find(text) != std::string::npos;
}

// Lists the bodies in the order the server recorded them, which is what the ordering tests
// compare.
std::vector<std::string> bodies(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.body);
    return out;
}

// Each test creates its own Fanout as a local, so it is gone before the store and the clock it was
// given. Members are destroyed in reverse order, which closes the store before its directory goes
// away.
class FanoutTest : public ::testing::Test {
protected:
    // Stores one delivery per target; the test fails when it is not accepted.
    void accept(Fanout& fanout, const std::vector<std::string>& targets, const std::string& body,
                const std::string& lane = "o/r#1") {
        // The id is made from the body, so a test can tell from its own text which id to expect in
        // requests and log lines.
        auto accepted = fanout.accept("d-" + body, lane, targets, body);
        // A failed ASSERT leaves this helper only; the calling test runs on, already marked as
        // failed.
        ASSERT_TRUE(accepted) << accepted.error().message();
        ASSERT_EQ(accepted->queued, targets.size());
    }
    std::size_t stored() { return store_->deliveries().value().size(); }

    orvak::testing::TempDir dir_;
    std::unique_ptr<Store> store_ = test::openStore(test::storeOptions(dir_));
    test::FakeClock clock_;
};

TEST_F(FanoutTest, PostsTheBodyToEveryTargetAndForgetsItOnceDelivered) {
    Fanout fanout(fastOptions(), *store_);
    FakeHttpServer a;
    FakeHttpServer b;
    a.on("POST", "/wakeup", FakeResponse::text(200, ""));
    b.on("POST", "/hook", FakeResponse::text(204, ""));
    // One URL has no query and the other already has one, so the id must be added without losing
    // `lane=2`. Using JSON as the body also puts quotes, braces and colons into the id, which have
    // to survive the query encoding.
    accept(fanout, {a.url() + "/wakeup", b.url() + "/hook?lane=2"}, R"({"event":"x","repo":""})");
    ASSERT_TRUE(a.waitForRequests(1));
    ASSERT_TRUE(b.waitForRequests(1));
    for (const auto& request : {a.requests().at(0), b.requests().at(0)}) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, R"({"event":"x","repo":""})");
        // The delivery id travels in the target, which a signature covers, and in the header.
        EXPECT_EQ(request.queryParam("delivery"), R"(d-{"event":"x","repo":""})");
        EXPECT_EQ(request.header("X-Forgejo-Delivery"), R"(d-{"event":"x","repo":""})");
    }
    EXPECT_EQ(b.requests().at(0).queryParam("lane"), "2");
    // The server sees a request before Fanout has handled the answer, so having received both
    // requests does not yet mean both are counted as delivered.
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 2; }));
    EXPECT_EQ(fanout.pending(), 0u);
    // Counted after `sync`, so that a removal still on its way in the store cannot upset the
    // result.
    ASSERT_TRUE(store_->sync());
    EXPECT_EQ(stored(), 0u);
}

TEST_F(FanoutTest, DeliveriesToATargetReuseTheWorkersConnection) {
    auto options = fastOptions();
    // With several workers the three deliveries could go out from different threads; one worker
    // makes a single shared connection the expected outcome.
    options.workers = 1;
    Fanout fanout(options, *store_);
    orvak::testing::PeerRecorder target;
    for (const char* body : {"one", "two", "three"}) accept(fanout, {target.url()}, body);
    ASSERT_TRUE(target.waitFor(3));
    const auto peers = target.peers();
    // Compares with three copies of the first peer: a new connection for any delivery would show
    // up as a different entry.
    EXPECT_EQ(peers, std::vector<std::string>(3, peers.at(0)));
}

TEST_F(FanoutTest, RetriesAFlakyTargetInOrderUntilItAnswers) {
    LogCapture log;
    Fanout fanout(fastOptions(), *store_);
    FakeHttpServer target;
    // Atomic because the handler runs on the server's side, outside the test's thread.
    std::atomic<int> calls{0};
    target.on("POST", "/wakeup", [&](const RecordedRequest&) {
        // Calls 1 and 2 get a 503 and call 3 onwards a 200.
        return ++calls <= 2 ? FakeResponse::text(503, "busy") : FakeResponse::text(200, "");
    });
    accept(fanout, {target.url() + "/wakeup"}, "first");
    accept(fanout, {target.url() + "/wakeup"}, "second");
    // Two failures and one success for "first", then one request for "second", make four. Both are
    // in the same lane, so "second" waits although other workers are idle.
    ASSERT_TRUE(target.waitForRequests(4));
    EXPECT_EQ(bodies(target), (std::vector<std::string>{"first", "first", "first", "second"}));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 2; }));
    // Counts attempts that were scheduled again, not deliveries: both retries belong to "first". A
    // delivery that succeeds in the end adds nothing to `failed`.
    EXPECT_EQ(fanout.counters().retried, 2u);
    EXPECT_EQ(fanout.counters().failed, 0u);
    EXPECT_TRUE(hasLine(log, "relay: delivery \"d-first\" to " + target.url() +
                                 "/wakeup failed: HTTP 503; retry 1 in 0.01s"))
        << log.text();
}

TEST_F(FanoutTest, ARedirectIsAFailedDeliveryAndALongAnswerIsReadOnlyInPart) {
    LogCapture log;
    Fanout fanout(fastOptions(), *store_);
    FakeHttpServer target;
    std::atomic<int> calls{0};
    target.on("POST", "/wakeup", [&](const RecordedRequest&) {
        // From the second call on the answer is 17 MiB long. The delivery must still count as
        // delivered, since the status decides and the rest of the body is of no use.
        if (++calls > 1) return FakeResponse::text(200, std::string(17 << 20, 'x'));
        FakeResponse redirect = FakeResponse::text(307, "");
        redirect.headers = {{"Location", "/internal"}};
        return redirect;
    });
    // The redirect's destination really exists and would answer 200, so following it would look
    // like a success; the path check below rules that out.
    target.on("POST", "/internal", FakeResponse::text(200, ""));
    accept(fanout, {target.url() + "/wakeup"}, "event");
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 1; }));
    // The 307 cost one retry, sent to the original URL.
    EXPECT_EQ(fanout.counters().retried, 1u);
    for (const auto& request : target.requests()) EXPECT_EQ(request.path, "/wakeup");
    EXPECT_TRUE(hasLine(log, "/wakeup failed: HTTP 307; retry 1 in 0.01s")) << log.text();
}

TEST_F(FanoutTest, AFailingDeliveryDoesNotHoldBackLaterOnesOfOtherIssues) {
    auto options = fastOptions();
    options.backoff = {std::chrono::minutes(5)};
    Fanout fanout(options, *store_);
    FakeHttpServer target;
    target.on("POST", "/wakeup", [](const RecordedRequest& request) {
        return request.body == "issue 1, first" ? FakeResponse::text(500, "")
                                                : FakeResponse::text(200, "");
    });
    const std::string url = target.url() + "/wakeup";
    accept(fanout, {url}, "issue 1, first", "o/r#1");
    // Waits until the first delivery has failed and is in its five-minute wait, so that what is
    // accepted next meets a lane that is already blocked.
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().retried == 1; }));
    accept(fanout, {url}, "issue 2", "o/r#2");
    accept(fanout, {url}, "issue 1, second", "o/r#1");
    accept(fanout, {url}, "issue 3", "o/r#3");
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 2; }));
    // Issues 2 and 3 are separate lanes, delivered side by side in either order.
    auto seen = bodies(target);
    ASSERT_GE(seen.size(), 1u);
    // The first entry is left out of the sort because its place is certain: the others were
    // accepted after it had failed.
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"issue 1, first", "issue 2", "issue 3"}))
        << "issue 1's second delivery keeps its place behind the first";
    // Both deliveries of issue 1: the one waiting for its retry and the one behind it.
    EXPECT_EQ(fanout.pending(), 2u);
}

TEST_F(FanoutTest, ATargetRegisteringAgainGetsItsWaitingDeliveriesAtOnce) {
    auto options = fastOptions();
    options.backoff = {std::chrono::minutes(5)};
    Fanout fanout(options, *store_);
    FakeHttpServer target;
    target.on("POST", "/wakeup", FakeResponse::text(502, "restarting"));
    const std::string url = target.url() + "/wakeup";
    // Three lanes let all three deliveries fail once and wait. In a single lane just the first
    // would be tried, and the count of 3 below would not be reached.
    for (int i = 0; i < 3; ++i)
        accept(fanout, {url}, "event " + std::to_string(i), "o/r#" + std::to_string(i));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().retried == 3; }));
    // The target has to be healthy before the flush; otherwise the deliveries would fail again and
    // go back to a five-minute wait.
    target.on("POST", "/wakeup", FakeResponse::text(200, ""));
    EXPECT_EQ(fanout.flush(url), 3u);
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 3; }))
        << "delivered long before the five-minute back-off";
    // Nothing is waiting any more, so a second flush finds no delivery to move.
    EXPECT_EQ(fanout.flush(url), 0u);
}

TEST_F(FanoutTest, GivesUpADeliveryFailingPastItsTime) {
    LogCapture log;
    auto options = fastOptions();
    options.giveUpAfter = std::chrono::hours(1);
    // The fake clock measures how long a delivery has been failing, while the millisecond back-off
    // runs on real time. Retries therefore go on while this clock stands still.
    Fanout fanout(options, *store_, clock_.clock());
    FakeHttpServer target;
    target.on("POST", "/wakeup", [](const RecordedRequest& request) {
        return request.body == "doomed" ? FakeResponse::text(500, "") : FakeResponse::text(200, "");
    });
    const std::string url = target.url() + "/wakeup";
    accept(fanout, {url}, "doomed");
    accept(fanout, {url}, "next");
    // All three requests are "doomed", because "next" is in the same lane and may not overtake it.
    ASSERT_TRUE(target.waitForRequests(3));
    EXPECT_EQ(fanout.counters().delivered, 0u) << "the next one of the issue waits";
    // Two hours are past the limit of one, so the next failure gives the delivery up and frees the
    // lane for "next".
    clock_.advance(std::chrono::hours(2));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 1; }));
    EXPECT_EQ(fanout.counters().failed, 1u);
    EXPECT_EQ(bodies(target).back(), "next");
    EXPECT_TRUE(hasLine(
        log, "relay: delivery \"d-doomed\" to " + url + " failed: HTTP 500; giving up after "))
        << log.text();
    ASSERT_TRUE(store_->sync());
    // A delivery that was given up leaves the store just like a delivered one, so it would not
    // come back at the next start.
    EXPECT_EQ(stored(), 0u);
}

TEST_F(FanoutTest, ASlowOrDeadTargetDoesNotHoldBackTheOthers) {
    auto options = fastOptions();
    options.backoff = {std::chrono::minutes(5)};
    // One attempt at a time per target keeps the silent one from tying up more than one of the
    // four workers.
    options.perTarget = 1;
    Fanout fanout(options, *store_);
    FakeHttpServer healthy;
    FakeHttpServer silent;  // answers only after the test is over
    healthy.on("POST", "/wakeup", FakeResponse::text(200, ""));
    silent.on("POST", "/wakeup", FakeResponse::text(200, ""), std::chrono::minutes(5));
    // Port 1 stands for a dead target that refuses the connection at once, in contrast to the
    // silent one, which accepts the request and keeps its worker waiting.
    const std::vector<std::string> urls = {silent.url() + "/wakeup", "http://127.0.0.1:1/wakeup",
                                           healthy.url() + "/wakeup"};
    for (int i = 0; i < 5; ++i) accept(fanout, urls, "event " + std::to_string(i));
    ASSERT_TRUE(healthy.waitForRequests(5));
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().delivered == 5; }));
    EXPECT_TRUE(test::eventually([&] { return silent.requestCount() == 1u; }))
        << "its first delivery is still waiting for an answer";
    // One retry and not five, since the other four deliveries to the refused target are behind the
    // first in the same lane.
    ASSERT_TRUE(test::eventually([&] { return fanout.counters().retried == 1; }))
        << "the refused target waits for its retry";
    // Of 3 × 5 = 15 deliveries the healthy target got 5; the silent and the refused target keep 5
    // each.
    EXPECT_EQ(fanout.pending(), 10u);
}

TEST_F(FanoutTest, RefusesAWebhookThatWouldPassATargetsBound) {
    auto options = fastOptions();
    const std::string full = "http://127.0.0.1:1/full";
    const std::string other = "http://127.0.0.1:1/other";
    // Every body here is 4 bytes long, so the bound holds two deliveries for either URL but not
    // three. Measuring the longer URL makes sure two also fit for `other`.
    options.maxBytesPerTarget = 2 * storedBytes(4, other);  // the longer URL
    // Both URLs lead to a refused connection, and the long back-off keeps the deliveries pending
    // so that their bytes stay counted.
    options.backoff = {std::chrono::minutes(5)};
    Fanout fanout(options, *store_);
    accept(fanout, {full}, "aaaa");
    accept(fanout, {full, other}, "bbbb");
    // By now `full` holds two deliveries and `other` one. `other` has room and is named first, yet
    // the webhook is taken for all its targets or for none.
    auto refused = fanout.accept("d-c", "o/r#1", {other, full}, "cccc");
    // A full target is a normal result that names the target, not an error.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->queued, 0u);
    EXPECT_EQ(refused->fullTarget, full);
    EXPECT_EQ(fanout.counters().refused, 1u);
    // One delivery from the first webhook and two from the second.
    EXPECT_EQ(stored(), 3u) << "nothing of the refused webhook was stored";
    // Succeeds only if the refused webhook left no reservation on `other`: with its one delivery
    // and a leftover there would be no room for this one.
    accept(fanout, {other}, "dddd");
}

TEST_F(FanoutTest, StoppingKeepsPendingDeliveriesForTheNextStart) {
    LogCapture log;
    FakeHttpServer target;
    // The answer is held back for minutes, so the first delivery is surely still under way when
    // the shutdown comes.
    target.on("POST", "*", FakeResponse::text(200, ""), std::chrono::minutes(5));
    {
        Fanout fanout(fastOptions(), *store_);
        accept(fanout, {target.url() + "/a"}, "1");
        accept(fanout, {target.url() + "/a"}, "2");
        ASSERT_TRUE(target.waitForRequests(1));
        // Returns how many attempts were still running after the 50 ms. Delivery "2" is behind "1"
        // in its lane and was never started, so the number is 1; a second call has nothing left to
        // abandon.
        EXPECT_EQ(fanout.shutdown(milliseconds(50)), 1u);
        EXPECT_EQ(fanout.shutdown(milliseconds(50)), 0u);
    }
    // The abandoned delivery is among the 2 pending ones, as it was never confirmed.
    EXPECT_TRUE(hasLine(log, "relay: 2 pending deliveries kept for the next start")) << log.text();
    EXPECT_TRUE(hasLine(log, "relay: abandoning 1 deliveries under way")) << log.text();
    // Replaced before the restart, so the resumed deliveries get an answer at once.
    target.on("POST", "*", FakeResponse::text(200, ""));
    Fanout restarted(fastOptions(), *store_);
    // A new Fanout does not pick up stored deliveries by itself here; they are read from the store
    // and handed to it.
    restarted.resume(store_->deliveries().value());
    ASSERT_TRUE(test::eventually([&] { return restarted.counters().delivered == 2; }));
    EXPECT_EQ(restarted.counters().resumed, 2u);
    // "1" arrives twice: the target had received it, but the stop came before its answer.
    // Listeners must therefore cope with a repeated delivery, and the order within the lane
    // survives the restart.
    EXPECT_EQ(bodies(target), (std::vector<std::string>{"1", "1", "2"}));
}

}  // namespace
}  // namespace orvak::relay
