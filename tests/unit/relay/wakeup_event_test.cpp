// The wakeup event's JSON layout.

#include <gtest/gtest.h>

#include "relay/wakeup_event.h"

namespace orvak::relay {
namespace {

TEST(WakeupEvent, LeavesOutEmptyFieldsButAlwaysWritesEventAndRepo) {
    // Empty strings, an issue of 0 and a false matrix_source are left out; repo is written even
    // when empty.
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
    // This is a real newline, while the raw string below holds a backslash and an n.
    event.Comment = "/claude fix\nit";
    event.Branch = "main";
    event.Status = "success";
    event.MatrixRoomID = "!r:x";
    event.MatrixSource = true;
    // The three literals join into one line of JSON without spaces between fields.
    EXPECT_EQ(writeWakeupEvent(event),
              R"({"event":"issue_comment","repo":"dorvel/orvak","issue":144,"title":"a \u003cb\u003e \u0026 c",)"
              R"("user":"dev1","comment":"/claude fix\nit","branch":"main","status":"success",)"
              R"("matrix_room_id":"!r:x","matrix_source":true})");
}

}  // namespace
}  // namespace orvak::relay
