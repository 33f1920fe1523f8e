#include "provision/upper_case.h"

#include <gtest/gtest.h>

namespace orvak::provision {
namespace {

TEST(ToUpper, MapsEachCharacter) {
    struct Case {
        const char* text;
        const char* upper;
    };
    const Case cases[] = {
        {"kiv-2_x", "KIV-2_X"},
        {"jörg", "JÖRG"},
        {"łukasz", "ŁUKASZ"},
        {"σοφία", "ΣΟΦΊΑ"},
        {"иван", "ИВАН"},
        {"nguyễn đức", "NGUYỄN ĐỨC"},              // Latin Extended Additional
        {"ƀɓǆ", "ɃƁǄ"},                            // Latin Extended-B, a digraph
        {"ანა", "ᲐᲜᲐ"},                      // Georgian
        {"ᾳ", "ᾼ"},                                // one character, not the two of the full mapping
        {"straße", "STRAßE"},                      // no single upper-case character
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, outside the first plane
        {"KIV-Ω", "KIV-Ω"},
        {"a\xff", "A\xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(toUpper(c.text), c.upper) << c.text;
}

TEST(UpperRune, EndsOfTheTable) {
    EXPECT_EQ(upperRune(U'\0'), U'\0');
    EXPECT_EQ(upperRune(U'`'), U'`');
    EXPECT_EQ(upperRune(U'a'), U'A');
    EXPECT_EQ(upperRune(U'Ā'), U'Ā');  // upper half of an alternating pair
    EXPECT_EQ(upperRune(U'ā'), U'Ā');
    EXPECT_EQ(upperRune(0x1E943), 0x1E921);  // Adlam, the last lower-case run
    EXPECT_EQ(upperRune(0x10FFFF), 0x10FFFFu);
}

}  // namespace
}  // namespace orvak::provision
