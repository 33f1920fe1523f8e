// The delivery schedule: lanes keep their order without holding back one another, retries wait
// for their time, a target registering again is served at once, a target's attempts are bounded.

#include <gtest/gtest.h>

#include "relay/delivery_queue.h"

namespace orvak::relay {
namespace {

using namespace std::chrono_literals;

// Drives DeliveryQueue by hand, without threads, a store or sockets: times are offsets from one
// fixed `kNow`, so no test sleeps. Tests add deliveries made here, take attempts and may end them
// with `failed` or `remove`; until then an attempt uses up one of its target's slots. The event
// number defaults to the id, so two deliveries share an event only where a test passes the same
// number.
StoredDelivery delivery(int64_t id, std::string target, std::string lane, int64_t event = 0) {
    return StoredDelivery{id,
                          event == 0 ? id : event,
                          std::move(target),
                          std::move(lane),
                          "d-" + std::to_string(id),
                          std::make_shared<const std::string>("body"),
                          TimePoint{}};
}

// The ids `take` hands out at `now` until it has none, in order (each left under way).
std::vector<int64_t> takeAll(DeliveryQueue& queue, SteadyTime now,
                             std::vector<DeliveryQueue::Attempt>* taken = nullptr) {
    std::vector<int64_t> ids;
    // Nothing taken is put back, so the loop ends once what remains is blocked by its lane, its
    // target's bound or its retry time.
    while (auto attempt = queue.take(now)) {
        ids.push_back(attempt->delivery.id);
        if (taken != nullptr) taken->push_back(*attempt);
    }
    return ids;
}

const SteadyTime kNow = std::chrono::steady_clock::now();

TEST(DeliveryQueue, AFailedDeliveryHoldsBackOnlyItsOwnLane) {
    DeliveryQueue queue(1);
    queue.add(delivery(1, "http://t/w", "o/r#1"));
    queue.add(delivery(2, "http://t/w", "o/r#1"));
    queue.add(delivery(3, "http://t/w", "o/r#2"));
    auto first = queue.take(kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->delivery.id, 1);
    EXPECT_FALSE(queue.take(kNow)) << "one attempt at a time to this target";
    // Ends the attempt and so frees the target's single slot, but delivery 1 keeps its place at
    // the head of its lane.
    queue.failed(*first, kNow + 10s);
    auto next = queue.take(kNow);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->delivery.id, 3) << "issue 2 goes on while issue 1 waits for its retry";
    // True because delivery 3 is the last one of its event, which here is its own id.
    EXPECT_TRUE(queue.remove(*next));
    EXPECT_FALSE(queue.take(kNow)) << "delivery 2 stays behind delivery 1";
    EXPECT_EQ(queue.nextRetry(), kNow + 10s);
    // A retry is due at its exact time, not just after it.
    auto retried = queue.take(kNow + 10s);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->delivery.id, 1);
    EXPECT_EQ(retried->failures, 1u);
    queue.remove(*retried);
    // Delivery 2 comes out once delivery 1 is removed; the end of its wait alone would not have
    // freed the lane.
    EXPECT_EQ(takeAll(queue, kNow + 10s), (std::vector<int64_t>{2}));
}

TEST(DeliveryQueue, OldestFirstAcrossTargetsWithinEachTargetsBound) {
    DeliveryQueue queue(2);
    // Each delivery gets its own lane, so the bound of 2 is what stops 3 and 4. They are passed
    // over without blocking delivery 5 of the other target.
    for (int64_t id = 1; id <= 4; ++id)
        queue.add(delivery(id, "http://a/w", "lane" + std::to_string(id)));
    queue.add(delivery(5, "http://b/w", "lane"));
    EXPECT_EQ(takeAll(queue, kNow), (std::vector<int64_t>{1, 2, 5}));
    // Deliveries under way still count: three are taken and two wait.
    EXPECT_EQ(queue.size(), 5u);
}

TEST(DeliveryQueue, ATargetRegisteringAgainIsServedAtOnceWithBackoffReset) {
    DeliveryQueue queue(4);
    queue.add(delivery(1, "http://t/w", "a"));
    queue.add(delivery(2, "http://t/w", "b"));
    queue.add(delivery(3, "http://other/w", "a"));
    std::vector<DeliveryQueue::Attempt> taken;
    ASSERT_EQ(takeAll(queue, kNow, &taken).size(), 3u);
    for (const auto& attempt : taken) queue.failed(attempt, kNow + 1h);
    EXPECT_FALSE(queue.take(kNow));
    // Only this target's two waits are cut short. Delivery 3 of the other target keeps its hour,
    // so the next round at the same `kNow` yields 1 and 2.
    EXPECT_EQ(queue.flush("http://t/w"), 2u);
    std::vector<DeliveryQueue::Attempt> again;
    EXPECT_EQ(takeAll(queue, kNow, &again), (std::vector<int64_t>{1, 2}));
    for (const auto& attempt : again) EXPECT_EQ(attempt.failures, 0u);
    EXPECT_EQ(queue.flush("http://nobody/w"), 0u);
}

TEST(DeliveryQueue, CountsBytesPerTargetAndEventsUntilTheirLastDelivery) {
    DeliveryQueue queue(4);
    // 4 is the length of "body", so the reservation matches exactly what `delivery` adds for this
    // target.
    const std::size_t each = storedBytes(4, "http://a/w");
    // `reserve` answers with the target that would pass the bound, or an empty string when all of
    // them fit.
    EXPECT_EQ(queue.reserve({"http://a/w"}, 4, each), "");
    EXPECT_EQ(queue.bytes("http://a/w"), each);
    queue.add(delivery(1, "http://a/w", "x", 7));
    queue.add(delivery(2, "http://b/w", "x", 7));
    EXPECT_EQ(queue.bytes("http://a/w"), each) << "the reservation became the delivery";
    const std::size_t more = storedBytes(100, "http://a/w");
    // The bound is one byte short for a, which already holds `each`. c alone would fit and is
    // listed first, yet it must keep nothing of the failed call.
    EXPECT_EQ(queue.reserve({"http://c/w", "http://a/w"}, 100, each + more - 1), "http://a/w")
        << "a target that would pass the bound reserves nothing";
    EXPECT_EQ(queue.bytes("http://c/w"), 0u);
    // Reaching the bound exactly is allowed.
    EXPECT_EQ(queue.reserve({"http://a/w"}, 100, each + more), "");
    queue.release("http://a/w", more);
    EXPECT_EQ(queue.bytes("http://a/w"), each);
    std::vector<DeliveryQueue::Attempt> taken;
    takeAll(queue, kNow, &taken);
    ASSERT_EQ(taken.size(), 2u);
    // Deliveries 1 and 2 share event 7, so `remove` answers true just for the second, when nothing
    // of the event is left.
    EXPECT_FALSE(queue.remove(taken[0])) << "the event still has a delivery pending";
    EXPECT_TRUE(queue.remove(taken[1]));
    EXPECT_EQ(queue.bytes("http://a/w"), 0u);
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace orvak::relay
