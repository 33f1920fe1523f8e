#include "provision/password.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvak::provision
