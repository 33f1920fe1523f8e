/*
 * Runs a table of texts through parsePrNumber, where nullopt means refused, and compares two
 * openedPrBody results with exact JSON text.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/dispatcher_notify.h"

namespace orvak::agent {
namespace {

struct PrCase {
    std::string text;
    std::optional<std::int64_t> number;
};

class ParsePrNumberTest : public ::testing::TestWithParam<PrCase> {};

TEST_P(ParsePrNumberTest, AcceptsOnlyPositiveNumbers) {
    EXPECT_EQ(parsePrNumber(GetParam().text), GetParam().number) << GetParam().text;
}

// A leading 0x, 0o, 0b or bare 0 picks the base, so 017 gives 15 while 08 gives nothing, as 8 is
// no octal digit. Trailing letters end the number (180abc gives 180), but a misplaced underscore
// refuses the text whole. INT64_MAX is the last value taken; one more is refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePrNumberTest,
    ::testing::Values(PrCase{"180", 180}, PrCase{"180abc", 180}, PrCase{" \t180", 180},
                      PrCase{"\n7", 7}, PrCase{"+42", 42}, PrCase{"0x10", 16}, PrCase{"0X1F", 31},
                      PrCase{"0o17", 15}, PrCase{"0b101", 5}, PrCase{"017", 15},
                      PrCase{"1_000", 1000}, PrCase{"0x_ff", 255},
                      PrCase{"9223372036854775807", INT64_MAX}, PrCase{"0", std::nullopt},
                      PrCase{"-5", std::nullopt}, PrCase{"abc", std::nullopt},
                      PrCase{"", std::nullopt}, PrCase{"08", std::nullopt},
                      PrCase{"0x", std::nullopt}, PrCase{"1__0", std::nullopt},
                      PrCase{"12_", std::nullopt}, PrCase{"_12", std::nullopt},
                      PrCase{"9223372036854775808", std::nullopt}, PrCase{"#12", std::nullopt},
                      PrCase{"- 1", std::nullopt}));

TEST(OpenedPrBodyTest, KeysInByteOrder) {
    EXPECT_EQ(openedPrBody(180, "orvak-slot-3"), R"({"pr":180,"slot":"orvak-slot-3"})");
    EXPECT_EQ(openedPrBody(1, "a<b>&"), R"({"pr":1,"slot":"a\u003cb\u003e\u0026"})");
}

}  // namespace
}  // namespace orvak::agent
