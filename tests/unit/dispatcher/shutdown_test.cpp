// Requests met by the shutdown: what the dispatcher could not carry out because its calls were
// cancelled is answered 503 and leaves no trace, so that the relay delivers it again after the
// restart; what was fully handled is answered 200 as always.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// Options of a harness whose dispatcher's calls `stop` cancels.
HarnessOptions stoppedBy(const StopSignal& stop) {
    HarnessOptions options;
    options.stop = &stop;
    return options;
}

const std::string closedEvent =
    R"({"event":"pull_request_closed","repo":"dorvel/orvak","issue":5,"status":"merged"})";

// The stop comes while the request's first slot call is running: the call ends at once and
// nothing of the request stays behind (no assignment, no queue entry, no comment).
TEST(Shutdown, ARequestWhoseSlotCallIsCancelledAnswers503) {
    StopSignal shutdown;
    HarnessOptions options = stoppedBy(shutdown);
    options.slotTimeout = 20s;
    Harness h({kSlot1, kSlot2}, options);
    h.listener(kSlot1).setDelay(20s);
    h.listener(kSlot2).setDelay(20s);

    auto answer = std::async(std::launch::async,
                             [&h] { return h.post("/wakeup", commentEvent(5, "/claude go")); });
    ASSERT_TRUE(eventually(
        [&] { return h.listener(kSlot1).healthChecks() + h.listener(kSlot2).healthChecks() > 0; }));
    const auto stopped = std::chrono::steady_clock::now();
    shutdown.requestStop();
    const auto response = answer.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "shutting down\n");
    for (const auto& [name, slot] : h.slots()) EXPECT_TRUE(slot.free()) << name;
    EXPECT_TRUE(h.queue().empty());
    EXPECT_TRUE(h.forge.comments().empty());
    EXPECT_TRUE(
        h.logged("dispatcher: shutting down: issue_comment event for issue=5 repo=dorvel/orvak "
                 "left to be delivered again"));
}

// Once the shutdown has begun, every request that needs a slot or the forge answers 503 and
// changes nothing; the others are handled and answered 200.
TEST(Shutdown, AfterTheStopOnlyWhatNeedsNoCallIsAnswered200) {
    StopSignal shutdown;
    Harness h({kSlot1, kSlot2}, stoppedBy(shutdown));
    h.comment(5, "/claude go");
    ASSERT_TRUE(h.slots().at(kSlot1).busy());
    const auto wakeupsBefore = h.listener(kSlot1).wakeupBodies().size();
    shutdown.requestStop();

    struct Case {
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {commentEvent(5, "/claude more"), 503},      // follow-up for the sticky slot
        {commentEvent(6, "/claude new work"), 503},  // a new request
        {commentEvent(5, "/claude stop"), 503},      // the stop message could not be sent
        {closedEvent, 503},                          // likewise
        {commentEvent(6, "nice work"), 200},         // no command: nothing to do
        {R"({"event":"action_run","repo":"dorvel/orvak","branch":"main"})", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(h.post("/wakeup", c.body).status, c.status);
    }
    const SlotState slot = h.slots().at(kSlot1);
    EXPECT_TRUE(slot.busy());
    EXPECT_EQ(slot.AssignedIssue, 5);
    EXPECT_TRUE(h.slots().at(kSlot2).free());
    EXPECT_TRUE(h.queue().empty());
    EXPECT_EQ(h.listener(kSlot1).wakeupBodies().size(), wakeupsBefore);
    EXPECT_EQ(h.forge.comments().size(), 1u);  // the first request's acknowledgement only
}

// A collaborator check cut short by the shutdown is no refusal: no comment, 503.
TEST(Shutdown, ACancelledCollaboratorCheckIsNoRefusal) {
    struct CancelledCheck final : CollaboratorCheck {
        explicit CancelledCheck(StopSignal& stop) : stop_(stop) {}
        Result<bool> isCollaborator(const std::string&, const std::string&) const override {
            stop_.requestStop();
            return failText("operation cancelled");
        }
        StopSignal& stop_;
    };
    StopSignal shutdown;
    HarnessOptions options = stoppedBy(shutdown);
    options.collaborators = std::make_shared<CancelledCheck>(shutdown);
    Harness h({kSlot1}, options);
    EXPECT_EQ(h.post("/wakeup", commentEvent(5, "/claude go")).status, 503);
    EXPECT_TRUE(h.forge.comments().empty());
    EXPECT_TRUE(h.slots().at(kSlot1).free());
    EXPECT_FALSE(h.loggedPrefix("dispatcher: refused /claude"));
}

}  // namespace
}  // namespace orvak::dispatcher::test
