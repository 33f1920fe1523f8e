// When orvak writes colours.

#include "base/colour_choice.h"

#include <sstream>

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(ColourChoiceTest, OnlyATerminalWithoutNoColour) {
    struct Case {
        bool terminal;
        const char* noColour;
        bool colour;
    };
    // A noColour of "0" turns colours off just as "1" does: the value is not read as a yes or no.
    for (const Case c : {Case{true, "", true}, Case{true, "1", false}, Case{true, "0", false},
                         Case{false, "", false}, Case{false, "1", false}}) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " NO_COLOR=" + c.noColour);
        EXPECT_EQ(colourWanted(c.terminal, c.noColour), c.colour);
    }
    // A string stream is no terminal, so this holds whatever environment the test runs in.
    std::ostringstream notStdout;
    EXPECT_FALSE(colourWantedFor(notStdout));
}

}  // namespace
}  // namespace orvak
