// `dispatcher status`'s text: the report as tables, server text made terminal-safe, colour only
// when asked for.

#include "dispatcher/status_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::dispatcher::test {
namespace {

nlohmann::json sampleStatus() {
    return nlohmann::json::parse(R"({
      "repository": "dorvel/orvak", "version": "0.1.0", "forge_url": "", "started_at": "",
      "now": "", "uptime_seconds": 7505,
      "relay": {"url": "https://relay", "state": "refresh failed", "since": "", "error": "boom"},
      "slots": [
        {"name": "orvak-slot-1", "state": "busy", "repo": "dorvel/orvak", "issue": 144,
         "room": "", "user": "dev1", "intent": "fix \u001b[2Jit", "opened_pr": 0,
         "busy_since": "2026-01-01T10:00:00Z", "busy_seconds": 300, "last_seen": ""},
        {"name": "orvak-slot-2", "state": "lost", "repo": "", "issue": 0, "room": "",
         "user": "", "intent": "", "opened_pr": 12, "busy_since": "", "busy_seconds": 0,
         "last_seen": ""}
      ],
      "queue_length": 3,
      "queue": [
        {"position": 1, "repo": "", "issue": 0, "user": "@ann:chat", "room": "!room:chat",
         "intent": "tidy", "queued_at": "2026-01-01T10:00:00Z", "waiting_seconds": 61}
      ],
      "activity": []
    })");
}

TEST(StatusTextTest, ShowsTheReportAsTables) {
    const auto shown = renderStatusText(sampleStatus(), false);
    ASSERT_TRUE(shown) << shown.error().message();
    // Empty texts and zero numbers appear as a dash. The dash takes three bytes but pads as one
    // column, so widths count characters. The escape byte is shown as the two characters "^[",
    // which leaves "[2J" as plain text. One of the 3 queued requests is listed, hence "2 more".
    EXPECT_EQ(*shown,
              "Dispatcher for dorvel/orvak · up 2 hours 5 minutes · relay refresh failed: boom · "
              "version 0.1.0\n"
              "\n"
              "Slots\n"
              "SLOT          STATE  WORKING ON        REQUESTER  PULL REQUEST  FOR        INTENT\n"
              "orvak-slot-1  busy   dorvel/orvak#144  dev1       —             5 minutes  fix "
              "^[[2Jit\n"
              "orvak-slot-2  lost   —                 —          #12           —          —\n"
              "\n"
              "Queue (3)\n"
              "#  REQUEST          REQUESTER  WAITING            INTENT\n"
              "1  chat !room:chat  @ann:chat  1 minute 1 second  tidy\n"
              "… and 2 more\n"
              "\n"
              "Recent activity\n"
              "Nothing has happened yet.\n");
}

TEST(StatusTextTest, ColoursStatesOnlyWhenAsked) {
    const auto coloured = renderStatusText(sampleStatus(), true);
    ASSERT_TRUE(coloured);
    // The colour is reset before the padding, and its codes do not count towards the width: "busy"
    // still gets one space to fill the five columns of STATE and two to separate the next column.
    EXPECT_NE(coloured->find("\x1b[33mbusy\x1b[0m   "), std::string::npos) << *coloured;
    EXPECT_NE(coloured->find("\x1b[31mlost\x1b[0m   "), std::string::npos);
    EXPECT_NE(coloured->find("\x1b[1mSlots\x1b[0m\n"), std::string::npos);
    // The server's own escape sequence stays harmless either way.
    EXPECT_EQ(coloured->find("\x1b[2J"), std::string::npos);

    auto broken = sampleStatus();
    // A string in place of the number must come back as an error value, with neither an exception
    // nor a half-drawn table.
    broken["slots"][0]["issue"] = "144";
    const auto refused = renderStatusText(broken, false);
    ASSERT_FALSE(refused);
    // rfind with position 0 matches only at the start, so the rest of the message is left open.
    EXPECT_EQ(refused.error().message().rfind("unexpected status document: ", 0), 0u);
}

}  // namespace
}  // namespace orvak::dispatcher::test
