// What people cannot see never reaches a WAKEUP line or /pending, and neither does a control
// character a terminal following the log would act on.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wakeup_harness.h"

namespace orvak::agent {
namespace {

struct HiddenCase {
    std::string name;
    // Passed on as keepHiddenText: true lets hidden characters through, though control characters
    // are escaped even then.
    bool keep;
    std::string body;
    std::string announced;
    std::string warning;  // "" for none
};

TEST(WakeupListenerHiddenText, IsRemovedAndControlsAreEscaped) {
    // In the first case intent and title are cleaned but user is not, so its zero-width space
    // stays and the warning counts one invisible character, not two. The HTML comment goes without
    // the spaces around it, hence the two spaces in "fix  it". The second case finds the key
    // Comment despite its capital, and drops the C1 character but not the "[8m" after it. In
    // status the same character is escaped and no warning is given.
    const std::vector<HiddenCase> cases = {
        {"escaped carriers", false,
         R"({"event":"dispatch","intent":"fix <!-- x --> it\u200b","title":"T\u202e","user":"u\u200b"})",
         R"({"event":"dispatch","intent":"fix  it","title":"T","user":"u\u200b"})",
         "removed hidden text from notification event=\"dispatch\": 1 HTML comment, 1 invisible "
         "character, 1 bidirectional control"},
        {"raw C1 in the comment", false, "{\"event\":\"x\",\"Comment\":\"a\xc2\x9b[8mb\"}",
         R"({"event":"x","Comment":"a[8mb"})",
         "removed hidden text from notification event=\"x\": 1 control character"},
        {"raw DEL and C1 elsewhere", false, "{\"event\":\"ci\",\"status\":\"a\xc2\x9b\x7f\"}",
         R"({"event":"ci","status":"a\u009b\u007f"})", ""},
        {"kept on request", true, "{\"event\":\"dispatch\",\"intent\":\"a\xe2\x80\x8b\xc2\x85\"}",
         "{\"event\":\"dispatch\",\"intent\":\"a\xe2\x80\x8b\\u0085\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = test::listenerOptions("orvak-slot-1");
        options.keepHiddenText = c.keep;
        test::ServedListener served(std::move(options));
        served.post(c.body);
        // Log and /pending can share one expected text because none of these contains <, > or &,
        // which /pending writes as escapes.
        EXPECT_EQ(served.log(), "WAKEUP " + c.announced + "\n");
        EXPECT_EQ(served.pending(), "[" + c.announced + "]\n");
        const auto warnings = served.warnings().lines();
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warning});
    }
}

TEST(WakeupListenerHiddenText, IsRemovedFromChatMessagesUnlessKept) {
    const std::string text = "fix\u200B <!-- x -->it\xc2\x85";
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        auto options = test::listenerOptions("orvak-slot-1");
        options.keepHiddenText = keep;
        test::ServedListener served(std::move(options));
        served.listener().onMatrixMessage("!r:x", "@ann:x", text);
        const std::string comment = keep ? "fix\u200B \\u003c!-- x --\\u003eit\\u0085" : "fix it";
        const std::string expected = "{\"comment\":\"" + comment +
                                     "\",\"event\":\"matrix_message\",\"matrix_room_id\":\"!r:x\","
                                     "\"matrix_source\":true,\"user\":\"@ann:x\"}";
        EXPECT_EQ(served.log(), "WAKEUP " + expected + "\n");
        EXPECT_EQ(served.pending(), "[" + expected + "]\n");
        const auto warnings = served.warnings().lines();
        EXPECT_EQ(warnings, keep ? std::vector<std::string>{}
                                 : std::vector<std::string>{
                                       "removed hidden text from chat message room=\"!r:x\" "
                                       "sender=\"@ann:x\": 1 HTML comment, 1 invisible "
                                       "character, 1 control character"});
    }
}

}  // namespace
}  // namespace orvak::agent
