#include "sys/secure_random.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

namespace orvak::sys {
namespace {

TEST(SecureRandom, FillsTheWholeBuffer) {
    std::array<unsigned char, 4096> first{};
    std::array<unsigned char, 4096> second{};
    ASSERT_TRUE(secureRandomBytes(first));
    ASSERT_TRUE(secureRandomBytes(second));
    EXPECT_NE(first, second);
    // The last bytes are written too (a short fill would leave zeros there).
    EXPECT_FALSE(
        std::all_of(first.end() - 16, first.end(), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace orvak::sys
