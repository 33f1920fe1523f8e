/*
 * Checks how terminal text filtering spells out, drops or keeps control characters, escape
 * sequences and invisible Unicode characters. One table pairs each input with its expected
 * outputs, and two tests run through all of it: the first filters each input whole, the second
 * feeds it byte by byte and demands the same result. The remaining tests pin what the table can't
 * express: what a filter holds back between calls to feed, the size limits, and the order of
 * output when a stream wrapper shares its target. A filter keeps state between calls, so each case
 * makes new ones and ends with finish, which gives out what is still held.
 */
#include "base/terminal_text.h"
#include "base/terminal_stream.h"
#include "base/text.h"

#include <fmt/format.h>
#include <regex>

#include <gtest/gtest.h>

#include <cstdint>

#include <sstream>
#include <string>
#include <vector>

namespace orvak {
namespace {

// One input and what it must become in two modes. Escapes::Removed has no field of its own: the
// first test derives that result from `colours` by deleting the colour sequences.
struct FilterCase {
    std::string name;
    std::string text;
    // Nothing is lost in this mode except the \r of a Windows line end: ESC is spelt ^[ and the C1
    // control U+009B is spelt M-^[, whether it came as UTF-8 or as a bare byte.
    std::string plain;    // terminalSafe
    // Colour sequences survive, less the attributes that conceal or blink. Other sequences vanish
    // whole, while control characters outside a sequence are spelt out as in `plain`.
    std::string colours;  // TerminalFilter(Escapes::Coloured)
};

// The UTF-8 encoding of `rune`.
std::string utf8(char32_t rune) {
    std::string out;
    appendRune(out, rune);
    return out;
}

// Each character never shown on its own, alone between letters, and its nearest neighbours
// that are shown as they are.
std::vector<FilterCase> oneCharacterCases() {
    std::vector<FilterCase> cases;
    // These include both ends of each run of hidden characters, such as U+200B to U+200F and
    // U+202A to U+202E, so a range check that is off by one at either end fails.
    for (const char32_t rune : {0x061C, 0x200B, 0x200C, 0x200D,  0x200E,  0x200F,  0x202A, 0x202B,
                                0x202C, 0x202D, 0x202E, 0x2060,  0x2061,  0x2064,  0x2066, 0x2067,
                                0x2068, 0x2069, 0xFEFF, 0xE0000, 0xE0001, 0xE0041, 0xE007F}) {
        // At least four hex digits are printed, so U+061C keeps its leading zero and U+E0001 takes
        // five. The marker serves as the case's name as well as its expected text.
        const std::string shown = fmt::format("a<U+{:04X}>b", static_cast<std::uint32_t>(rune));
        cases.push_back({shown, "a" + utf8(rune) + "b", shown, shown});
    }
    // U+2065 lies between the hidden U+2064 and U+2066, so widening the ranges into one from
    // U+2060 to U+2069 would break this case. U+200A, U+2010, U+2029 and U+202F border the other
    // runs in the same way.
    for (const char32_t rune :
         {0x061B, 0x200A, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A, 0xFEFE, 0xE0080, 0xE0100}) {
        const std::string text = "a" + utf8(rune) + "b";
        cases.push_back(
            {fmt::format("U+{:04X} as it is", static_cast<std::uint32_t>(rune)), text, text, text});
    }
    return cases;
}

// Built on the first call and kept for the rest of the program, so both table tests can loop over
// the same vector by reference.
const std::vector<FilterCase>& filterCases() {
    static const std::vector<FilterCase> cases = [] {
        // Some literals are split because a \x escape swallows every hex digit after it: \x9b
        // directly followed by 2 would be read as one longer number. The case with a NUL passes
        // its length, 4, since the string would otherwise end at the NUL.
        std::vector<FilterCase> all = {
            {"plain text and UTF-8", "tab\there\nnext ünïcødé ✓", "tab\there\nnext ünïcødé ✓",
             "tab\there\nnext ünïcødé ✓"},
            {"window title", "a\x1b]0;owned\x07z", "a^[]0;owned^Gz", "az"},
            {"clear screen", "\x1b[2Jgone", "^[[2Jgone", "gone"},
            {"colour", "\x1b[1;31mred\x1b[0m", "^[[1;31mred^[[0m", "\x1b[1;31mred\x1b[0m"},
            {"hyperlink", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
             "^[]8;;http://x^[\\link^[]8;;^[\\", "link"},
            {"carriage return and DEL", "50%\r100%\x7f", "50%^M100%^?", "50%^M100%^?"},
            {"C1 as UTF-8",
             "a\xc2\x9b"
             "2Jb",
             "aM-^[2Jb", "aM-^[2Jb"},
            {"C1 as a bare byte",
             "a\x9b"
             "2Jb\x85",
             "aM-^[2JbM-^E", "aM-^[2JbM-^E"},
            {"C2 before a printable character", "\xc2\xa9 \xc2z", "\xc2\xa9 \xc2z",
             "\xc2\xa9 \xc2z"},
            {"lines ended the Windows way", "one\r\ntwo\r\r\n\r", "one\ntwo^M\n^M",
             "one\ntwo^M\n^M"},
            {"NUL and bell", std::string("a\0b\x07", 4), "a^@b^G", "a^@b^G"},
            {"sequence cut by a control character", "\x1b[3\nx", "^[[3\nx", "\nx"},
            {"unfinished sequence at the end", "x\x1b[31", "x^[[31", "x"},
            {"two-byte escape",
             "\x1b"
             "cx\x1b(Bz",
             "^[cx^[(Bz", "xz"},
            {"C1 next line as UTF-8",
             "a\xc2\x85"
             "b",
             "aM-^Eb", "aM-^Eb"},

            // Characters never shown on their own.
            {"hidden request", "fix typo \u200b\u200d and \u202egnirts\u202c",
             "fix typo <U+200B><U+200D> and <U+202E>gnirts<U+202C>",
             "fix typo <U+200B><U+200D> and <U+202E>gnirts<U+202C>"},
            {"isolates around a word", "\u2066abc\u2069 \u2067x\u2069 \u2068y\u2069",
             "<U+2066>abc<U+2069> <U+2067>x<U+2069> <U+2068>y<U+2069>",
             "<U+2066>abc<U+2069> <U+2067>x<U+2069> <U+2068>y<U+2069>"},
            {"tag characters spelling a word", "ok\U000E0068\U000E0069\U000E007F",
             "ok<U+E0068><U+E0069><U+E007F>", "ok<U+E0068><U+E0069><U+E007F>"},
            {"byte order mark and word joiner", "\ufeffa\u2060b", "<U+FEFF>a<U+2060>b",
             "<U+FEFF>a<U+2060>b"},
            {"joiner between letters", "ad\u200dmin", "ad<U+200D>min", "ad<U+200D>min"},
            {"emoji sequences stay as they are",
             "\U0001F469\u200d\U0001F4BB \u2764\ufe0f \u2764\ufe0f\u200d\U0001F525 "
             "\U0001F3F3\ufe0f\u200d\U0001F308 \U0001F44D\U0001F3FD "
             "\U0001F468\u200d\U0001F469\u200d\U0001F467 \u26f9\ufe0f\u200d\u2640\ufe0f",
             "\U0001F469\u200d\U0001F4BB \u2764\ufe0f \u2764\ufe0f\u200d\U0001F525 "
             "\U0001F3F3\ufe0f\u200d\U0001F308 \U0001F44D\U0001F3FD "
             "\U0001F468\u200d\U0001F469\u200d\U0001F467 \u26f9\ufe0f\u200d\u2640\ufe0f",
             "\U0001F469\u200d\U0001F4BB \u2764\ufe0f \u2764\ufe0f\u200d\U0001F525 "
             "\U0001F3F3\ufe0f\u200d\U0001F308 \U0001F44D\U0001F3FD "
             "\U0001F468\u200d\U0001F469\u200d\U0001F467 \u26f9\ufe0f\u200d\u2640\ufe0f"},
            {"joiner after an emoji and before no emoji",
             "\U0001F469\u200dx \U0001F469\u200d\u200d\U0001F4BB \U0001F469\u200d\u202e",
             "\U0001F469<U+200D>x \U0001F469<U+200D><U+200D>\U0001F4BB "
             "\U0001F469<U+200D><U+202E>",
             "\U0001F469<U+200D>x \U0001F469<U+200D><U+200D>\U0001F4BB "
             "\U0001F469<U+200D><U+202E>"},
            {"joiner after an emoji at the end", "\U0001F469\u200d", "\U0001F469<U+200D>",
             "\U0001F469<U+200D>"},
            {"joiner before a broken character", "\U0001F469\u200d\xe2x", "\U0001F469<U+200D>\xe2x",
             "\U0001F469<U+200D>\xe2x"},
            {"joiner before a line end and a colour", "\U0001F469\u200d\r\n\U0001F469\u200d\x1b[1m",
             "\U0001F469<U+200D>\n\U0001F469<U+200D>^[[1m",
             "\U0001F469<U+200D>\n\U0001F469<U+200D>\x1b[1m"},
            {"right-to-left scripts stay as they are",
             "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd",
             "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd",
             "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd"},
            {"non-joiner inside a Persian word", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
             "\u0645\u06cc<U+200C>\u062e\u0648\u0627\u0647\u0645",
             "\u0645\u06cc<U+200C>\u062e\u0648\u0627\u0647\u0645"},
            {"overlong encoding of a joiner passes as it came",
             "a\xf0\x82\x80\x8d"
             "b",
             "a\xf0\x82\x80\x8d"
             "b",
             "a\xf0\x82\x80\x8d"
             "b"},

            // Colour attributes that hide or flash text.
            {"conceal", "a\x1b[8msecret\x1b[0m", "a^[[8msecret^[[0m", "asecret\x1b[0m"},
            {"blink slow and rapid", "\x1b[5mx\x1b[6my", "^[[5mx^[[6my", "xy"},
            {"conceal amid colours", "\x1b[1;8;31mz\x1b[08;0m", "^[[1;8;31mz^[[08;0m",
             "\x1b[1;31mz\x1b[0m"},
            {"extended colours numbered 5, 6 or 8",
             "\x1b[38;5;8mg\x1b[48;5;5;8mb\x1b[38;2;5;6;8;6mt\x1b[58;5;6m",
             "^[[38;5;8mg^[[48;5;5;8mb^[[38;2;5;6;8;6mt^[[58;5;6m",
             "\x1b[38;5;8mg\x1b[48;5;5mb\x1b[38;2;5;6;8mt\x1b[58;5;6m"},
            {"reveal, no blink, underline style, reset", "\x1b[28;25m\x1b[4:3m\x1b[m\x1b[;8m",
             "^[[28;25m^[[4:3m^[[m^[[;8m", "\x1b[28;25m\x1b[4:3m\x1b[m\x1b[m"},
        };
        // Appended last, after the handwritten cases. The loop variable is a non-const reference
        // so that the move really moves the strings out of the temporary vector.
        for (auto& c : oneCharacterCases()) all.push_back(std::move(c));
        return all;
    }();
    return cases;
}

// Attributes are judged by position, not by number alone. In 48;5;5;8 the colour takes 5;5 and the
// last 8 is dropped as conceal, while in 38;5;8 the 8 is the colour itself and stays. A sequence
// left with no attributes disappears, because an empty one would mean reset; in ;8 the empty first
// attribute was there already, so a reset remains.
TEST(TerminalText, ControlCharactersAreShownAndColoursKeptOnlyWhenAsked) {
    for (const auto& c : filterCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalSafe(c.text), c.plain);
        TerminalFilter colours(Escapes::Coloured);
        std::string shown = colours.feed(c.text);
        // Without finish the text could come out short: a final \r is held until it is known
        // whether \n follows, and only then becomes ^M or part of a line end.
        shown += colours.finish();
        EXPECT_EQ(shown, c.colours);
        // Without colours, the same less the colour sequences.
        TerminalFilter removed(Escapes::Removed);
        std::string plain = removed.feed(c.text);
        plain += removed.finish();
        // The pattern matches ESC [, then digits, semicolons or colons, then m. For the input with
        // red text, both colour sequences go and "red" is left.
        EXPECT_EQ(plain, std::regex_replace(c.colours, std::regex("\x1b\\[[0-9;:]*m"), ""));
    }
}

// The expected text comes from a second filter in the same mode rather than from the table, so
// this also covers Escapes::Shown and compares nothing but the effect of splitting the input.
TEST(TerminalText, AStreamInPiecesGivesWhatTheWholeGives) {
    for (const auto& c : filterCases()) {
        for (const Escapes keep : {Escapes::Shown, Escapes::Coloured, Escapes::Removed}) {
            SCOPED_TRACE(c.name + " escapes " + std::to_string(static_cast<int>(keep)));
            TerminalFilter whole(keep);
            std::string expected = whole.feed(c.text);
            expected += whole.finish();
            TerminalFilter bytewise(keep);
            std::string got;
            // The view covers one loop variable and is dead after the call, so a filter has to
            // copy any byte it holds back. An emoji of four bytes arrives here in four calls.
            for (const char byte : c.text) got += bytewise.feed(std::string_view(&byte, 1));
            got += bytewise.finish();
            EXPECT_EQ(got, expected);
        }
    }
}

// Joined up, the pieces read a, ESC[1;8;31m, b, ESC[8m, c. The number 31 is itself split between
// two pieces. The first sequence loses its 8 and becomes ESC[1;31m; the second has nothing left
// and is dropped.
TEST(TerminalText, ColoursSplitAcrossPiecesLoseOnlyWhatHidesText) {
    TerminalFilter filter(Escapes::Coloured);
    std::string shown = filter.feed("a\x1b[1;");
    EXPECT_EQ(shown, "a") << "the sequence waits for its end";
    shown += filter.feed("8;3");
    shown += filter.feed("1mb\x1b[");
    shown += filter.feed("8mc");
    shown += filter.finish();
    EXPECT_EQ(shown, "a\x1b[1;31mbc");
}

// The emoji goes out at once but the joiner is held, because the character after it decides its
// form. Two bytes of the next character settle nothing, so feed returns an empty string; the last
// two complete U+1F4BB and the joiner comes out unchanged in front of it. Had an x followed, it
// would have become <U+200D>.
TEST(TerminalText, AJoinerWaitsForTheNextCharacterOnly) {
    TerminalFilter filter;
    EXPECT_EQ(filter.feed("\U0001F469\u200d"), "\U0001F469");
    EXPECT_EQ(filter.feed("\xf0\x9f"), "");
    EXPECT_EQ(filter.feed("\x92\xbb!"), "\u200d\U0001F4BB!");
    EXPECT_EQ(filter.finish(), "");
}

TEST(TerminalText, AServerBodyInAMessageIsCutAtFourKibibytes) {
    EXPECT_EQ(serverBodyForMessage("short\x1b[2J"), "short^[[2J");
    // The é takes bytes 4096 and 4097, so a cut at 4096 would split it. The text stops after 4095
    // bytes instead, and the 2 bytes of é plus 100 of y make the 102 reported.
    const std::string body = std::string(4095, 'x') + "é" + std::string(100, 'y');
    const std::string shown = serverBodyForMessage(body);
    EXPECT_EQ(shown, std::string(4095, 'x') + " … (102 more bytes)")
        << "cut before the character that crosses the limit";
}

TEST(TerminalText, AnOverlongSequenceIsDroppedWithoutHoldingTheRest) {
    TerminalFilter filter(Escapes::Coloured);
    const std::string endless = "\x1b]" + std::string(10000, 'a');
    // ESC, ] and the first 255 letters are dropped, then the filter gives up on the sequence and
    // passes the other 9745. The closing \x07 no longer ends anything, so it is spelt ^G. One call
    // to feed returns all of this, with nothing kept for finish.
    EXPECT_EQ(filter.feed(endless + "\x07tail"), std::string(10000 - 255, 'a') + "^Gtail");
}

TEST(TerminalText, AStreamFiltersWhatIsWrittenAndKeepsOrderWithItsTarget) {
    std::ostringstream target;
    {
        TerminalSafeStream safe(target);
        safe << "title: \x1b]0;x\x07" << 42 << '\x1b' << "\n";
        // The text written so far has to reach the target before the direct write, or "[direct]"
        // could come out ahead of it.
        safe.flush();
        target << "[direct]";
        safe << "\xc2";  // held: the start of a character not yet complete
    }
    // Read after the inner scope has closed: the held \xc2 is given out when `safe` is destroyed,
    // which puts it after "[direct]", unchanged.
    EXPECT_EQ(target.str(), "title: ^[]0;x^G42^[\n[direct]\xc2");
}

}  // namespace
}  // namespace orvak
