#include "base/terminal_text.h"
#include "base/terminal_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvak {
namespace {

struct FilterCase {
    std::string name;
    std::string text;
    std::string plain;    // terminalSafe
    std::string colours;  // TerminalFilter(true)
};

const std::vector<FilterCase>& filterCases() {
    static const std::vector<FilterCase> cases = {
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
        {"C2 before a printable character", "\xc2\xa9 \xc2z", "\xc2\xa9 \xc2z", "\xc2\xa9 \xc2z"},
        {"lines ended the Windows way", "one\r\ntwo\r\r\n\r", "one\ntwo^M\n^M", "one\ntwo^M\n^M"},
        {"NUL and bell", std::string("a\0b\x07", 4), "a^@b^G", "a^@b^G"},
        {"sequence cut by a control character", "\x1b[3\nx", "^[[3\nx", "\nx"},
        {"unfinished sequence at the end", "x\x1b[31", "x^[[31", "x"},
        {"two-byte escape",
         "\x1b"
         "cx\x1b(Bz",
         "^[cx^[(Bz", "xz"},
    };
    return cases;
}

TEST(TerminalText, ControlCharactersAreShownAndColoursKeptOnlyWhenAsked) {
    for (const auto& c : filterCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalSafe(c.text), c.plain);
        TerminalFilter colours(true);
        std::string shown = colours.feed(c.text);
        shown += colours.finish();
        EXPECT_EQ(shown, c.colours);
    }
}

TEST(TerminalText, AStreamInPiecesGivesWhatTheWholeGives) {
    for (const auto& c : filterCases()) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(c.name + (keep ? " with colours" : ""));
            TerminalFilter whole(keep);
            std::string expected = whole.feed(c.text);
            expected += whole.finish();
            TerminalFilter bytewise(keep);
            std::string got;
            for (const char byte : c.text) got += bytewise.feed(std::string_view(&byte, 1));
            got += bytewise.finish();
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(TerminalText, AServerBodyInAMessageIsCutAtFourKibibytes) {
    EXPECT_EQ(serverBodyForMessage("short\x1b[2J"), "short^[[2J");
    const std::string body = std::string(4095, 'x') + "é" + std::string(100, 'y');
    const std::string shown = serverBodyForMessage(body);
    EXPECT_EQ(shown, std::string(4095, 'x') + " … (102 more bytes)")
        << "cut before the character that crosses the limit";
}

TEST(TerminalText, AnOverlongSequenceIsDroppedWithoutHoldingTheRest) {
    TerminalFilter filter(true);
    const std::string endless = "\x1b]" + std::string(10000, 'a');
    EXPECT_EQ(filter.feed(endless + "\x07tail"), std::string(10000 - 255, 'a') + "^Gtail");
}

TEST(TerminalText, AStreamFiltersWhatIsWrittenAndKeepsOrderWithItsTarget) {
    std::ostringstream target;
    {
        TerminalSafeStream safe(target);
        safe << "title: \x1b]0;x\x07" << 42 << '\x1b' << "\n";
        safe.flush();
        target << "[direct]";
        safe << "\xc2";  // held: the start of a character not yet complete
    }
    EXPECT_EQ(target.str(), "title: ^[]0;x^G42^[\n[direct]\xc2");
}

}  // namespace
}  // namespace orvak
