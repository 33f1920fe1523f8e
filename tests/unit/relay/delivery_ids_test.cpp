// Recently seen delivery ids.

#include <gtest/gtest.h>

#include "relay/delivery_ids.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

// Drives RecentDeliveries with a hand-moved clock. Asking about an id also records it, so the same
// call answers true once and then false until the id ages out or newer ids push it out.
TEST(RecentDeliveries, ASecondSightingWithinTheWindowIsRefused) {
    test::FakeClock clock;
    RecentDeliveries seen(std::chrono::hours(24), 100, clock.clock());
    EXPECT_TRUE(seen.firstSighting("a"));
    EXPECT_TRUE(seen.firstSighting("b"));
    clock.advance(std::chrono::hours(23));
    EXPECT_FALSE(seen.firstSighting("a"));
    // 23 + 1 hours is exactly the window: an id is new again at its edge, and the refused sighting
    // at 23 hours did not extend it.
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(seen.firstSighting("a")) << "forgotten after 24 hours";
}

TEST(RecentDeliveries, KeepsAtMostItsCapacityForgettingTheOldest) {
    test::FakeClock clock;
    RecentDeliveries seen(std::chrono::hours(24), 3, clock.clock());
    for (const char* id : {"1", "2", "3", "4"}) EXPECT_TRUE(seen.firstSighting(id));
    EXPECT_EQ(seen.size(), 3u);
    // The remembered ids are asked about before "1", since recording "1" again needs room and
    // would push out another.
    EXPECT_FALSE(seen.firstSighting("4"));
    EXPECT_FALSE(seen.firstSighting("2"));
    EXPECT_TRUE(seen.firstSighting("1")) << "the oldest was forgotten";
}

}  // namespace
}  // namespace orvak::relay
