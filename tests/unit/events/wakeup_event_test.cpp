// The wakeup event's JSON layout.

#include <gtest/gtest.h>

#include "events/wakeup_event.h"

namespace orvak::events {
namespace {

WakeupEvent issueEvent() {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = "dorvel/orvak";
    event.Issue = 144;
    event.Title = "Flaky test in CI";
    event.User = "dev1";
    event.Comment = "/claude fix the flaky test";
    return event;
}

TEST(WakeupEvent, LeavesOutEmptyFieldsButAlwaysWritesEventAndRepo) {
    WakeupEvent event;
    event.Event = "action_run";
    EXPECT_EQ(writeWakeupEvent(event), R"({"event":"action_run","repo":""})");
}

TEST(WakeupEvent, WritesEveryFieldInRecordOrderWithEscapes) {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = "dorvel/orvak";
    event.Issue = 144;
    event.Title = "a <b> & c";
    event.User = "dev1";
    event.Comment = "/claude fix\nit";
    event.Branch = "main";
    event.Status = "success";
    event.MatrixRoomID = "!r:x";
    event.MatrixSource = true;
    EXPECT_EQ(
        writeWakeupEvent(event),
        R"({"event":"issue_comment","repo":"dorvel/orvak","issue":144,"title":"a \u003cb\u003e \u0026 c",)"
        R"("user":"dev1","comment":"/claude fix\nit","branch":"main","status":"success",)"
        R"("matrix_room_id":"!r:x","matrix_source":true})");
}

TEST(WakeupEvent, WritesFieldsInOrderAndLeavesOutEmptyOnes) {
    WakeupEvent full = issueEvent();
    full.Branch = "main";
    full.Status = "success";
    full.MatrixRoomID = "!r:x";
    full.MatrixSource = true;
    EXPECT_EQ(
        writeWakeupEvent(full),
        R"({"event":"issue_comment","repo":"dorvel/orvak","issue":144,"title":"Flaky test in CI","user":"dev1","comment":"/claude fix the flaky test","branch":"main","status":"success","matrix_room_id":"!r:x","matrix_source":true})");

    WakeupEvent bare;
    bare.Event = "action_run";
    EXPECT_EQ(writeWakeupEvent(bare), R"({"event":"action_run","repo":""})");
}

TEST(WakeupEvent, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
    auto event = decodeWakeupEvent(
        R"({"EVENT":"issue_comment","REPO":"dorvel/orvak","Issue":7,"extra":[1,2],"Matrix_Source":true})");
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->Event, "issue_comment");
    EXPECT_EQ(event->Repo, "dorvel/orvak");
    EXPECT_EQ(event->Issue, 7);
    EXPECT_TRUE(event->MatrixSource);

    // Round trip through the writer.
    auto again = decodeWakeupEvent(writeWakeupEvent(issueEvent()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, issueEvent());
}

TEST(WakeupEvent, RejectsValuesOfTheWrongType) {
    for (const char* text : {R"({"issue":"144"})", R"({"issue":1.5})", R"({"event":3})",
                             R"({"matrix_source":"yes"})", R"([])", R"("x")", "{"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeWakeupEvent(text));
    }
    auto null = decodeWakeupEvent("null");
    ASSERT_TRUE(null);
    EXPECT_EQ(*null, WakeupEvent{});
}

}  // namespace
}  // namespace orvak::events
