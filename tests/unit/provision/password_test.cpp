#include "provision/password.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

#include "sys/secure_random.h"

namespace orvak::provision {
namespace {

TEST(Password, ThirtyTwoCharactersOfTheAlphabetFreshEachTime) {
    std::set<std::string> seen;
    std::array<int, 128> counts{};
    for (int i = 0; i < 200; ++i) {
        auto password = generatePassword();
        ASSERT_TRUE(password) << password.error().message();
        ASSERT_EQ(password->size(), 32u);
        ASSERT_EQ(password->find_first_not_of(kPasswordAlphabet), std::string::npos) << *password;
        for (char c : *password) ++counts[static_cast<unsigned char>(c)];
        seen.insert(*password);
    }
    EXPECT_EQ(seen.size(), 200u);
    // 6400 draws over 62 characters: each appears about 103 times; a character never drawn or
    // drawn three times as often would mean a broken draw.
    for (char c : kPasswordAlphabet) {
        EXPECT_GT(counts[static_cast<unsigned char>(c)], 40) << c;
        EXPECT_LT(counts[static_cast<unsigned char>(c)], 200) << c;
    }
}

TEST(SecureRandom, FillsTheWholeBuffer) {
    std::array<unsigned char, 4096> first{};
    std::array<unsigned char, 4096> second{};
    ASSERT_TRUE(sys::secureRandomBytes(first));
    ASSERT_TRUE(sys::secureRandomBytes(second));
    EXPECT_NE(first, second);
    // The last bytes are written too (a short fill would leave zeros there).
    EXPECT_NE((std::array<unsigned char, 16>{}),
              (std::array<unsigned char, 16>{first[4080], first[4081], first[4082], first[4083],
                                             first[4084], first[4085], first[4086], first[4087],
                                             first[4088], first[4089], first[4090], first[4091],
                                             first[4092], first[4093], first[4094], first[4095]}));
}

}  // namespace
}  // namespace orvak::provision
