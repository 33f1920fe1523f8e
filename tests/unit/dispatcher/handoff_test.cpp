// A request reaches one slot only: a slot that took a message after the time limit keeps it, and
// after a crash between a slot call and the save the slot is asked before the request goes on.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/handoff_file.h"
#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

struct LateAnswerCase {
    std::string name;
    int heldStatus;
    std::string heldBody;
    // Which slot ends up with the request.
    std::string holder;
};

TEST(Handoff, LateSlotIsAskedBeforeTheRequestGoesToAnotherSlot) {
    const std::vector<LateAnswerCase> cases = {
        {"holds it", 200, R"({"held":true})", kSlot1},
        {"does not hold it", 200, R"({"held":false})", kSlot2},
        {"cannot be asked", 500, R"({"error":"broken"})", kSlot1},
    };
    for (const LateAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions options;
        options.slotTimeout = std::chrono::milliseconds{150};
        Harness h({kSlot1, kSlot2}, options);
        h.listener(kSlot1).setWakeupDelay(std::chrono::milliseconds{600});
        h.listener(kSlot1).setHeldAnswer(c.heldStatus, c.heldBody);

        h.comment(7, "/claude fix it");

        const auto slots = h.slots();
        const std::string other = c.holder == kSlot1 ? kSlot2 : kSlot1;
        EXPECT_TRUE(slots.at(c.holder).busy());
        EXPECT_EQ(slots.at(c.holder).AssignedIssue, 7);
        EXPECT_TRUE(slots.at(other).free());
        EXPECT_TRUE(h.queue().empty());
        if (c.holder == kSlot1) {
            EXPECT_TRUE(h.listener(kSlot2).wakeups().empty());
        }
        EXPECT_EQ(h.forge.comments().size(), 1u);
    }
}

QueuedWork plantedRequest() {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = kTestRepo;
    event.Issue = 9;
    event.User = "dev1";
    event.Comment = "/claude fix it";
    return QueuedWork{.Evt = event, .Intent = "fix it", .ID = "0123456789abcdef0123456789abcdef"};
}

struct CrashCase {
    std::string name;
    // Whether the request was a queued one being drained (in the saved queue), or came straight
    // from a webhook (not in the state file; its delivery is redelivered).
    bool queued;
    int heldStatus;
    std::string heldBody;
    bool keptAtSlot1;
};

TEST(Handoff, AfterACrashBetweenTheSlotCallAndTheSaveTheSlotIsAskedFirst) {
    const std::vector<CrashCase> cases = {
        {"webhook, slot holds it", false, 200, R"({"held":true})", true},
        {"webhook, slot does not hold it", false, 200, R"({"held":false})", false},
        {"drained, slot holds it", true, 200, R"({"held":true})", true},
        {"drained, slot does not hold it", true, 200, R"({"held":false})", false},
        {"drained, slot cannot be asked", true, 503, R"({"error":"x"})", true},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions options;
        options.serve = false;
        Harness h({kSlot1, kSlot2}, options);
        h.listener(kSlot1).setHeldAnswer(c.heldStatus, c.heldBody);
        const QueuedWork work = plantedRequest();
        DispatcherState state;
        if (c.queued) state.Queue.push_back(work);
        h.dir.writeFile("state.json", encodeState(state), 0600);
        h.dir.writeFile(
            "state.json.handoff",
            encodeHandoffs({{work.ID, Handoff{kSlot1, work, c.queued ? "" : "d-9", 0}}}), 0600);

        h.dispatcher->load();
        h.startServer();

        const auto slots = h.slots();
        EXPECT_EQ(slots.at(kSlot1).busy(), c.keptAtSlot1);
        if (c.keptAtSlot1) {
            ASSERT_TRUE(slots.at(kSlot1).Request);
            EXPECT_EQ(slots.at(kSlot1).Request->ID, work.ID);
            EXPECT_TRUE(h.queue().empty());
        } else {
            EXPECT_EQ(h.queue().size(), c.queued ? 1u : 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(h.dir.file("state.json.handoff")));
        // The webhook comes again after the restart; the queue drains.
        if (!c.queued) {
            EXPECT_EQ(h.deliver("/wakeup", commentEvent(9, "/claude fix it"), "d-9").status, 200);
        }
        h.dispatcher->tryDrainQueue();
        h.dispatcher->waitForBackground();
        const std::size_t sent =
            h.listener(kSlot1).wakeups().size() + h.listener(kSlot2).wakeups().size();
        EXPECT_EQ(sent, c.keptAtSlot1 ? 0u : 1u) << "a request is sent once, to one slot";
        EXPECT_EQ(h.slots().at(kSlot1).busy() + h.slots().at(kSlot2).busy(), 1);
        // Acknowledged once: after the restart when the slot kept it, else when it was sent.
        ASSERT_EQ(h.forge.comments().size(), 1u);
        EXPECT_EQ(h.forge.comments()[0].body.rfind("Picked up by **", 0), 0u);
    }
}

}  // namespace
}  // namespace orvak::dispatcher::test
