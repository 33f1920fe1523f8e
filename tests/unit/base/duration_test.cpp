/*
 * Pins the text form of durations in both directions. parseDuration has to read numbers with units
 * and refuse other text by quoting it, and what formatDuration writes has to parse back to the
 * same value. Each test walks a table and prints the failing text.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct DurationReadCase {
    std::string text;
    nanoseconds expected;
};

TEST(DurationTest, ReadsNumbersWithUnits) {
    // Parts add up and may carry fractions: "1m0.25s" is 60000 + 250 = 60250 ms. Zero alone needs
    // no unit.
    const DurationReadCase cases[] = {
        {"0", nanoseconds{0}},        {"30s", seconds{30}},
        {"10m", minutes{10}},         {"8h", hours{8}},
        {"1h30m", minutes{90}},       {"500ms", milliseconds{500}},
        {"1.5s", milliseconds{1500}}, {"2us", nanoseconds{2000}},
        {"7ns", nanoseconds{7}},      {"1m0.25s", milliseconds{60250}},
        {"0s", nanoseconds{0}},
    };
    for (const auto& c : cases) {
        auto read = parseDuration(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(DurationTest, RefusesAnythingElseNamingTheText) {
    // "1h30" fails for its last number, which has no unit; "9999999999999h" is about 3.6e25 ns,
    // far beyond 64 bits.
    for (const std::string text :
         {"", "10", "s", "-5s", "5 s", ".h", "ten minutes", "5d", "1h30", "9999999999999h"}) {
        auto read = parseDuration(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message(), "invalid duration \"" + text + "\"");
    }
}

TEST(DurationTest, WritesTheShortestFormThatReadsBack) {
    // A rest below one second moves to a smaller unit instead of a fraction: 60500 ms is
    // "1m500ms".
    const std::pair<nanoseconds, std::string> cases[] = {
        {nanoseconds{0}, "0s"},           {hours{8}, "8h"},
        {minutes{90}, "1h30m"},           {seconds{45}, "45s"},
        {milliseconds{60500}, "1m500ms"}, {minutes{10}, "10m"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatDuration(value), text);
        EXPECT_EQ(*parseDuration(text), value) << text;
    }
}

}  // namespace
}  // namespace orvak
