/*
 * Feeds each text to scanInteger twice, once per syntax, and compares both answers. The scan takes
 * the number at the start and ignores what follows it; nullopt means that no number could be read
 * or that it does not fit 64 bits.
 */
#include "shell/int_scan.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

struct ScanCase {
    // The no-break space row is split into two literals because a hex escape swallows each hex
    // digit after it, so a joined 7 would become part of the escape.
    std::string text;
    std::optional<std::int64_t> decimal;
    std::optional<std::int64_t> prefixed;
};

class ScanIntegerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanIntegerTest, ReadsTheLeadingNumber) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(scanInteger(c.text, IntegerSyntax::Decimal), c.decimal) << "decimal: " << c.text;
    EXPECT_EQ(scanInteger(c.text, IntegerSyntax::Prefixed), c.prefixed) << "prefixed: " << c.text;
}

constexpr std::int64_t kMax = INT64_MAX;

// Decimal reads "017" as 17, while Prefixed reads octal, 1*8+7 = 15, and stops "08" at 0 because 8
// is no octal digit. "0x" is 0 in Decimal, which stops at the x, but a prefix without digits is
// refused in Prefixed. Single underscores between digits or after a prefix are skipped there;
// doubled or trailing ones spoil the number. A leading newline is skipped only by Prefixed.
// Overflow gives nullopt rather than a clamped value.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanIntegerTest,
    ::testing::Values(
        ScanCase{"180", 180, 180}, ScanCase{"180abc", 180, 180}, ScanCase{"3-old", 3, 3},
        ScanCase{"  7", 7, 7}, ScanCase{"\t7", 7, 7},
        ScanCase{"\xC2\xA0"
                 "7",
                 7, 7},  // no-break space
        ScanCase{"\n7", std::nullopt, 7}, ScanCase{"\r\n7", std::nullopt, 7}, ScanCase{"+5", 5, 5},
        ScanCase{"-2", -2, -2}, ScanCase{"+", std::nullopt, std::nullopt},
        ScanCase{"", std::nullopt, std::nullopt}, ScanCase{"   ", std::nullopt, std::nullopt},
        ScanCase{"abc", std::nullopt, std::nullopt}, ScanCase{"x1", std::nullopt, std::nullopt},
        ScanCase{"+ 5", std::nullopt, std::nullopt}, ScanCase{"0x10", 0, 16},
        ScanCase{"0X1f", 0, 31}, ScanCase{"0o17", 0, 15}, ScanCase{"0O17", 0, 15},
        ScanCase{"0b101", 0, 5}, ScanCase{"0B11", 0, 3}, ScanCase{"017", 17, 15},
        ScanCase{"08", 8, 0}, ScanCase{"0b102", 0, 2}, ScanCase{"0x1g", 0, 1},
        ScanCase{"0x", 0, std::nullopt}, ScanCase{"0b", 0, std::nullopt}, ScanCase{"0", 0, 0},
        ScanCase{"-0x10", 0, -16}, ScanCase{"1_000", 1, 1000}, ScanCase{"0x_1F", 0, 31},
        ScanCase{"0_17", 0, 15}, ScanCase{"1__0", 1, std::nullopt},
        ScanCase{"10_", 10, std::nullopt}, ScanCase{"_1", std::nullopt, std::nullopt},
        ScanCase{"0_", 0, std::nullopt}, ScanCase{"9223372036854775807", kMax, kMax},
        ScanCase{"9223372036854775808", std::nullopt, std::nullopt},
        ScanCase{"99999999999999999999999", std::nullopt, std::nullopt},
        ScanCase{"0x8000000000000000", 0, std::nullopt},
        ScanCase{"-9223372036854775808", INT64_MIN, INT64_MIN}));

}  // namespace
}  // namespace orvak::shell
