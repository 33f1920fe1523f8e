// Finding "/claude <intent>" in comments.

#include <gtest/gtest.h>

#include "dispatcher/claude_command.h"

namespace orvak::dispatcher {
namespace {

TEST(ParseClaudeCommand, Cases) {
    struct Case {
        std::string body;
        bool found;
        bool stop;
        std::string intent;
    };
    // The command is found in any letter case and needs no word boundary, so "/claude-docs" gives
    // "-docs". Blank space after it, line breaks included, is skipped, and the intent is the
    // trimmed rest of that one line; a second command is ignored. "stop" or "cancel" must be the
    // whole intent: "stop now" is ordinary work. A stop leaves the intent empty.
    const std::vector<Case> cases = {
        {"/claude fix the flaky test", true, false, "fix the flaky test"},
        {"Please /CLAUDE look at this\nmore context", true, false, "look at this"},
        {"/claude", true, false, ""},
        {"/claude   \t ", true, false, ""},
        {"/claude\nfix it", true, false, "fix it"},
        {"/claude\r\n  fix it  \r\nand more", true, false, "fix it"},
        {"/claude stop", true, true, ""},
        {"/claude  STOP ", true, true, ""},
        {"/claude Cancel", true, true, ""},
        {"/claude stop now", true, false, "stop now"},
        {"see /claude-docs", true, false, "-docs"},
        {"/Claude Keep Case", true, false, "Keep Case"},
        {"first /claude one\nthen /claude two", true, false, "one"},
        {"no command here", false, false, ""},
        {"/clau de", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const ClaudeCommand command = parseClaudeCommand(c.body);
        EXPECT_EQ(command.found, c.found);
        EXPECT_EQ(command.stop, c.stop);
        EXPECT_EQ(command.intent, c.intent);
    }
}

}  // namespace
}  // namespace orvak::dispatcher
