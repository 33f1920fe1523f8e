#include "events/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvak::events {
namespace {

struct NotificationCase {
    std::string body;
    bool document;
    std::string event;
    std::string room;
};

TEST(ReadNotification, ReadsTheStringKeysOfOneDocumentAsARecordDoes) {
    const std::vector<NotificationCase> cases = {
        {R"({"event":"dispatch","matrix_room_id":"!r:x"})", true, "dispatch", "!r:x"},
        {R"({"Event":"dispatch","MATRIX_ROOM_ID":"!r:x"})", true, "dispatch", "!r:x"},
        {"{\n  \"event\": \"ci\"\n}\n", true, "ci", ""},
        {R"({"event":5,"matrix_room_id":"!r:x"})", true, "", "!r:x"},
        {R"({"event":"a","matrix_room_id":["!r:x"]})", true, "a", ""},
        {R"({"event":{"event":"inner"},"x":{"matrix_room_id":"!in:x"}})", true, "", ""},
        {R"({"event":null})", true, "", ""},
        // The exact key wins over folded ones; of two occurrences, the last.
        {R"({"EVENT":"folded","event":"exact"})", true, "exact", ""},
        {R"({"event":"first","event":"last"})", true, "last", ""},
        {R"({"event":"first","event":7})", true, "", ""},
        // Of folded keys, the first in byte order ("EVENT" < "Event"), whatever their order.
        {R"({"Event":"b","EVENT":"a"})", true, "a", ""},
        {"null", true, "", ""},
        {R"(["event","x"])", true, "", ""},
        {R"("dispatch")", true, "", ""},
        {R"({"event":"a"} {"event":"b"})", false, "", ""},
        {"{\"event\":\"\xff\"}", false, "", ""},
        {R"({"event":"a")", false, "", ""},
        {"WAKEUP", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto fields = readNotification(c.body);
        EXPECT_EQ(fields.has_value(), c.document);
        if (!fields) continue;
        EXPECT_EQ(fields->event, c.event);
        EXPECT_EQ(fields->roomId, c.room);
    }
}

TEST(ChatMessageRecord, IsOneLineWithTheKeysInOrder) {
    EXPECT_EQ(chatMessageRecord("!room:x", "@ann:x", "line one\n\"two\""),
              R"({"comment":"line one\n\"two\"","event":"matrix_message",)"
              R"("matrix_room_id":"!room:x","matrix_source":true,"user":"@ann:x"})");
}

}  // namespace
}  // namespace orvak::events
