#include "trust/replay_set.h"

#include <gtest/gtest.h>

namespace orvak::trust {
namespace {

// Ids whose low words collide in any table size, so that they share one probe run.
SignatureId collidingId(std::uint64_t n) { return {n, n << 32}; }

TEST(ReplaySet, RefusesAnIdUntilItIsForgotten) {
    ReplaySet set;
    EXPECT_TRUE(set.insert({1, 2}, 100, 0));
    EXPECT_FALSE(set.insert({1, 2}, 100, 50));
    EXPECT_FALSE(set.insert({1, 2}, 100, 100));
    EXPECT_TRUE(set.insert({1, 3}, 100, 100)) << "another id";
    EXPECT_TRUE(set.insert({1, 2}, 200, 101)) << "forgotten after its time";
    EXPECT_FALSE(set.insert({1, 2}, 200, 150));
}

TEST(ReplaySet, FindsIdsPastForgottenOnesInTheSameRun) {
    ReplaySet set;
    for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(set.insert(collidingId(n), 10 * n, 0));
    // The first two are forgotten at 25; the third, behind them in the run, is still refused,
    // and a new id takes a forgotten slot without hiding it.
    EXPECT_TRUE(set.insert(collidingId(4), 100, 25));
    EXPECT_FALSE(set.insert(collidingId(3), 100, 25));
    EXPECT_FALSE(set.insert(collidingId(4), 100, 25));
    EXPECT_EQ(set.liveCount(25), 2U);
}

TEST(ReplaySet, GrowsWithLiveIdsAndNotWithForgottenOnes) {
    ReplaySet set;
    constexpr std::uint64_t kMany = 10000;
    for (std::uint64_t n = 0; n < kMany; ++n) {
        ASSERT_TRUE(set.insert({n * 0x9e3779b97f4a7c15ULL, n * 0xc2b2ae3d27d4eb4fULL}, 1000, 0));
    }
    EXPECT_EQ(set.liveCount(0), kMany);
    for (std::uint64_t n = 0; n < kMany; ++n) {
        ASSERT_FALSE(set.insert({n * 0x9e3779b97f4a7c15ULL, n * 0xc2b2ae3d27d4eb4fULL}, 1000, 1));
    }
    // A steady stream where each id lives ten seconds holds about ten seconds' worth.
    const std::size_t grown = set.capacity();
    for (std::uint64_t n = 0; n < 20 * kMany; ++n) {
        const auto now = static_cast<std::int64_t>(2000 + n / 100);
        ASSERT_TRUE(
            set.insert({n * 0x2545f4914f6cdd1dULL, n * 0x9e3779b97f4a7c15ULL}, now + 10, now));
    }
    EXPECT_LE(set.capacity(), grown);
    EXPECT_LE(set.liveCount(2000 + 20 * kMany / 100), 11U * 100U);
}

}  // namespace
}  // namespace orvak::trust
