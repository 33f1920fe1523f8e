/*
 * Pins the byte-level rules of the text helpers for quoting, decoding, trimming, padding and ASCII
 * case. Malformed UTF-8 is treated alike throughout: a bad byte is a unit of its own, quoted as
 * one \x escape, decoded with size 1 and counted as one rune. Many inputs are spelt as raw bytes
 * so that the exact encoding under test is visible.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

struct QuoteCase {
    std::string input;
    std::string expected;
};

TEST(QuoteTest, EscapesLikeGo) {
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"hello world", R"("hello world")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f", 2), R"("\x00\x1f")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // Latin-1, CJK
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
        {"a\xff"
         "b",
         R"("a\xffb")"},                        // invalid byte
        {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: each byte
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
        {"\xc2\x85", R"("\u0085")"},            // C1 control
        {"\xc2\xa0", R"("\u00a0")"},            // no-break space
        {"\xc2\xad", R"("\u00ad")"},            // soft hyphen
        {"\xc2\xa1\xc3\xbf", "\"\xc2\xa1\xc3\xbf\""},
        {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
        {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
        {"\xe2\x80\xa9", R"("\u2029")"},
        {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
        {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
        {"\xee\x80\x80", R"("\ue000")"},               // private use
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
        {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17 is printable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.input), c.expected) << "input bytes: " << c.input;
    }
}

TEST(DecodeRuneTest, ReportsEachBadByteAlone) {
    EXPECT_EQ(decodeRune("\xe6\x97\xa5x").rune, U'\u65e5');
    EXPECT_EQ(decodeRune("\xe6\x97\xa5x").size, 3U);
    EXPECT_EQ(decodeRune("\xf4\x90\x80\x80").size, 1U);  // above U+10FFFF
    EXPECT_EQ(decodeRune("\xe6\x97").rune, kRuneError);
    // Size 1 although two bytes are left, so a caller steps over the first bad byte and looks at
    // the next one afresh.
    EXPECT_EQ(decodeRune("\xe6\x97").size, 1U);
    // Size 0 marks the end of the text; a loop that only adds the size would never advance here.
    EXPECT_EQ(decodeRune("").size, 0U);
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b \r\n", "a b"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},
        {"\xe2\x80\x83word\xc2\x85", "word"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
        {"\xff ", "\xff"},
        {" \xef\xbb\xbf ", "\xef\xbb\xbf"},
    };
    for (const auto& [input, expected] : cases) {
        // The quoted input makes invisible spaces readable when a case fails.
        EXPECT_EQ(trimSpace(input), expected) << quote(input);
    }
}

TEST(PadRightTest, PadsByRunes) {
    // Six bytes but four runes: é, t, é and the bad byte.
    EXPECT_EQ(runeCount("\u00e9t\u00e9\xff"), 4U);
    EXPECT_EQ(padRight("ab", 4), "ab  ");
    EXPECT_EQ(padRight("\u00e9t\u00e9", 5), "\u00e9t\u00e9  ");
    EXPECT_EQ(padRight("\xff\xe6\x97", 4), "\xff\xe6\x97 ");  // each bad byte is one rune
    // Text already wider than the column is returned whole, never cut.
    EXPECT_EQ(padRight("toolong", 3), "toolong");
    EXPECT_EQ(padRight("", 2), "  ");
}

TEST(AsciiCaseTest, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(toLowerAscii("AbC-Z_\xc3\x89"), "abc-z_\xc3\x89");
    EXPECT_TRUE(equalFoldAscii("Assigned_Issue", "aSSIGNED_iSSUE"));
    EXPECT_FALSE(equalFoldAscii("\xc3\xa9", "\xc3\x89"));
    EXPECT_FALSE(equalFoldAscii("name", "names"));
    EXPECT_FALSE(equalFoldAscii("[", "{"));  // differ by 0x20 but are not letters
    EXPECT_TRUE(hasPrefix("orvak-slot-3", "orvak-slot-"));
    // A suffix longer than the text has to give false, not a position before its start.
    EXPECT_FALSE(hasSuffix("a", "ab"));
}

}  // namespace
}  // namespace orvak
