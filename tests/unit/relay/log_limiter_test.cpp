// Rate-limited log lines of the relay.

#include "relay/log_limiter.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

// Moves a fake clock through a 60-second interval. `log` returns whether it wrote the line; each
// kind has an interval of its own, which starts with a written line and is not extended by those
// held back.
TEST(LogLimiter, WritesEachKindOncePerIntervalAndCountsWhatItHeldBack) {
    test::FakeClock clock;
    LogLimiter limiter(std::chrono::seconds(60), clock.clock());
    LogCapture log;
    EXPECT_TRUE(limiter.log("unsigned", "first"));
    EXPECT_FALSE(limiter.log("unsigned", "second"));
    EXPECT_TRUE(limiter.log("bad", "other kind"));
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(limiter.log("unsigned", "third"));
    // 30 + 30 seconds is exactly the interval, which is enough to write again.
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(limiter.log("unsigned", "fourth"));
    EXPECT_TRUE(limiter.log("bad", "after a minute"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << log.text();
    EXPECT_NE(lines[0].find(" first"), std::string::npos);
    EXPECT_NE(lines[1].find(" other kind"), std::string::npos);
    // The two held back are "second" and "third"; the note goes on the next line written of that
    // kind.
    EXPECT_NE(lines[2].find(" fourth (2 more like it not logged)"), std::string::npos);
    // Nothing of this kind was held back, so its line gets no note.
    EXPECT_EQ(lines[3].find("more like it"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace orvak::relay
