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

// The result keeps neither the input's order nor its duplicates: " dispatch, ,action_run,," joins
// to "action_run,dispatch". A no-break space is trimmed like a tab, which makes the fifth case
// hold b twice, and one is kept. Zeta before alpha shows that the order is by bytes.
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

TEST(WakeupEventFilter, AnEmptyFilterAnnouncesEverything) {
    EXPECT_TRUE(shouldAnnounce({}, ""));
    EXPECT_TRUE(shouldAnnounce({}, "ci"));
    EXPECT_TRUE(shouldAnnounce({"dispatch"}, "dispatch"));
    EXPECT_FALSE(shouldAnnounce({"dispatch"}, "issue_comment"));
    // An empty event name passes an empty filter but not one that has names in it.
    EXPECT_FALSE(shouldAnnounce({"dispatch"}, ""));
}

}  // namespace
}  // namespace orvak::agent
