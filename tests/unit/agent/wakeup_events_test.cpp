// The event filter and the keys the listener reads from a notification.

#include "agent/wakeup_events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::agent {
namespace {

struct FilterCase {
    std::string events;
    EventFilter filter;
    std::string shown;
};

TEST(WakeupEventFilter, SplitsTrimsAndDropsEmptyPieces) {
    const std::vector<FilterCase> cases = {
        {"", {}, ""},
        {",", {}, ""},
        {" dispatch, ,action_run,,", {"action_run", "dispatch"}, "action_run,dispatch"},
        {"dispatch", {"dispatch"}, "dispatch"},
        {"\tb\u00a0, a ,b", {"a", "b"}, "a,b"},
        {"Zeta,alpha,\xc3\xa9", {"Zeta", "alpha", "\xc3\xa9"}, "Zeta,alpha,\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        const EventFilter filter = parseEventFilter(c.events);
        EXPECT_EQ(filter, c.filter);
        EXPECT_EQ(joinEventFilter(filter), c.shown);
    }
}

struct BodyCase {
    std::string body;
    std::string event;
    std::string room;
};

TEST(WakeupEventFilter, ReadsOnlyStringKeysOfAnObject) {
    const std::vector<BodyCase> cases = {
        {R"({"event":"dispatch","matrix_room_id":"!r:x"})", "dispatch", "!r:x"},
        {R"({"Event":"dispatch","MATRIX_ROOM_ID":"!r:x"})", "dispatch", "!r:x"},
        {"{\n  \"event\": \"ci\"\n}\n", "ci", ""},
        {R"({"event":5,"matrix_room_id":"!r:x"})", "", "!r:x"},
        {R"({"event":"a","matrix_room_id":["!r:x"]})", "a", ""},
        {R"({"event":null})", "", ""},
        {"null", "", ""},
        {R"(["event"])", "", ""},
        {R"("dispatch")", "", ""},
        {R"({"event":"a"} {"event":"b"})", "", ""},
        {"WAKEUP", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(notificationEventType(c.body), c.event);
        EXPECT_EQ(notificationRoomId(c.body), c.room);
    }
}

TEST(WakeupEventFilter, AnEmptyFilterAnnouncesEverything) {
    EXPECT_TRUE(shouldAnnounce({}, "not json"));
    EXPECT_TRUE(shouldAnnounce({"dispatch"}, R"({"event":"dispatch"})"));
    EXPECT_FALSE(shouldAnnounce({"dispatch"}, R"({"event":"issue_comment"})"));
    EXPECT_FALSE(shouldAnnounce({"dispatch"}, "not json"));
}

}  // namespace
}  // namespace orvak::agent
