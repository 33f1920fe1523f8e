/*
 * Checks the removal of hidden characters from a notification, both as raw JSON and as a decoded
 * event. For the JSON, a table gives the body before and after with the counts per kind, and what
 * is not cleaned has to come back byte for byte. For the event, the same cleaning works in place
 * on its fields and returns the counts. In both forms the user name is left as it was, even when
 * it holds a hidden character.
 */
#include "events/hidden_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvak::events {
namespace {

struct HiddenNotificationCase {
    std::string name;
    std::string body;
    std::string cleaned;  // "" for unchanged
    HiddenText removed;
};

TEST(RemoveHiddenTextFromNotification, CleansTheTextKeysAndKeepsEveryOtherByte) {
    const std::vector<HiddenNotificationCase> cases = {
        {"escaped carriers",
         R"({"event":"dispatch","intent":"fix\u200btypo","title":"T\u202e","user":"u\u200b"})",
         R"({"event":"dispatch","intent":"fixtypo","title":"T","user":"u\u200b"})",
         {.invisible = 1, .bidiControls = 1}},
        {"raw carriers, white space kept",
         "{ \"comment\" : \"a\u200Bb\" ,\n \"z\": [1, {\"c\":2}] }",
         "{ \"comment\" : \"ab\" ,\n \"z\": [1, {\"c\":2}] }",
         {.invisible = 1}},
        {"comment split across escapes",
         R"({"comment":"a\u003c!-- hidden --\u003eb"})",
         R"({"comment":"ab"})",
         {.htmlComments = 1}},
        {"C1 as an escape",
         R"({"Comment":"x\u009by","INTENT":"\u0000"})",
         R"({"Comment":"xy","INTENT":""})",
         {.controls = 2}},
        {"cleaned value written with escapes",
         R"({"intent":"<b>\u200b</b>"})",
         R"({"intent":"\u003cb\u003e\u003c/b\u003e"})",
         {.invisible = 1}},
        {"nested keys untouched", R"({"evt":{"comment":"\u200b"},"list":["\u200b"]})", "", {}},
        {"not a string", R"({"intent":5,"title":null,"comment":{"a":"\u200b"}})", "", {}},
        {"not an object", R"(["\u200b"])", "", {}},
        {"nothing to remove, escapes kept", R"({"comment":"caf\u00e9 \ud83d\ude00"})", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CleanedNotification cleaned = removeHiddenTextFromNotification(c.body);
        // An empty `cleaned` can stand for "unchanged" because no case here expects an empty body.
        EXPECT_EQ(cleaned.body, c.cleaned.empty() ? c.body : c.cleaned);
        EXPECT_EQ(cleaned.removed, c.removed) << describe(cleaned.removed);
    }
}

TEST(RemoveHiddenTextFromEvent, CleansTitleAndComment) {
    WakeupEvent event{.Event = "issue_comment",
                      .Repo = "o/r",
                      .Issue = 7,
                      .Title = "Bug\u202E",
                      .User = "ann\u200B",
                      .Comment = "/claude fix <!-- x -->it\u200B",
                      .Branch = "",
                      .Status = "",
                      .MatrixRoomID = "",
                      .MatrixSource = false};
    const HiddenText removed = removeHiddenText(event);
    // The counts are summed over both fields: the override from the title, the comment and the
    // zero-width space from the comment text. The one in `User` is not counted, or `invisible`
    // would be 2.
    EXPECT_EQ(removed, (HiddenText{.htmlComments = 1, .invisible = 1, .bidiControls = 1}));
    EXPECT_EQ(event.Title, "Bug");
    EXPECT_EQ(event.Comment, "/claude fix it");
    EXPECT_EQ(event.User, "ann\u200B");
}

}  // namespace
}  // namespace orvak::events
