// The liveness checks: a busy slot whose listener stops answering is lost after the limit and its
// request is handed on; a lost slot that answers again is free; a slot busy for too long is freed.
// The dispatcher's clock is moved by hand; the listeners are real fakes that stop answering.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "dispatcher/slot_watcher.h"
#include "harness.h"
#include "support/fake_homeserver.h"
#include "sys/atomic_file.h"
#include "sys/files.h"

namespace orvak::dispatcher::test {
namespace {

using namespace std::chrono_literals;
using testing::PostedComment;

// A wall clock that moves only when told to.
class HandClock {
public:
    // Locked because the dispatcher reads the time from server and background threads while the
    // test moves it.
    Time now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mu_);
        now_ = now_.add(by);
    }
    // The returned function points back at this clock, so the clock must outlive the dispatcher
    // that holds it.
    std::function<Time()> reader() {
        return [this] { return now(); };
    }

private:
    mutable std::mutex mu_;
    Time now_ = fromCivil(2026, 12, 16, 9, 0, 0, 0, 0);
};

// A listener that stops answering its checks and messages (503) and can answer again.
void stopAnswering(testing::FakeSlotListener& listener) {
    // The listener stays reachable and answers 503, unlike after goDown(), where the check finds
    // it unreachable. Both count as silence.
    listener.setHealthStatus(503);
    listener.setWakeupAnswer(503, "down");
}
// Restores the checks and the messages together: as soon as a check succeeds the slot is freed and
// may be sent queued work, which would fail if messages still got 503.
void answerAgain(testing::FakeSlotListener& listener) {
    listener.reportName(listener.name());
    listener.setWakeupAnswer(200, "");
}

// Expected when the request goes back to the queue. If another slot takes it at once, the comment
// names that slot instead.
const std::string lostSlotComment =
    "**orvak-slot-1** stopped answering — your request is back at the head of the queue and will "
    "be picked up when a slot becomes available.";

// The clock belongs to the fixture and each Harness is local to a test body, so the dispatcher is
// gone before the clock it reads.
class LivenessTest : public ::testing::Test {
protected:
    // Sets only the clock and leaves the other options as given, so a test can change them before
    // or after the call.
    HarnessOptions withClock(HarnessOptions options = {}) {
        options.clock = clock.reader();
        return options;
    }

    HandClock clock;
};

// Silence is counted from the last sign of life, here the assignment. With the default limit of 10
// minutes the slot survives the check at 9 minutes and is lost at 9 + 1 = 10, so reaching the
// limit is enough.
TEST_F(LivenessTest, SlotSilentForTheLimitIsLostAndItsRequestReachesTheOtherSlot) {
    Harness h({kSlot1, kSlot2}, withClock());
    h.comment(7, "/claude fix the build");
    ASSERT_TRUE(h.slots().at(kSlot1).busy());
    const Time assignedAt = h.slots().at(kSlot1).AssignedAt;
    h.listener(kSlot1).goDown();

    clock.advance(9min);
    h.dispatcher->checkSlots();
    EXPECT_TRUE(h.slots().at(kSlot1).busy()) << "lost before the limit";
    EXPECT_TRUE(h.loggedPrefix(
        "dispatcher: slot orvak-slot-1 check failed (issue=7 repo=dorvel/orvak): healthz "
        "unreachable: Get \""));

    clock.advance(1min);
    h.dispatcher->checkSlots();
    const auto slots = h.slots();
    EXPECT_EQ(slots.at(kSlot1).Status, "lost");
    EXPECT_EQ(slots.at(kSlot1).AssignedIssue, 0);
    // Failed checks do not move LastSeen: it still holds the time of the assignment.
    EXPECT_EQ(slots.at(kSlot1).LastSeen, assignedAt);
    EXPECT_TRUE(slots.at(kSlot2).busy());
    EXPECT_EQ(slots.at(kSlot2).AssignedIssue, 7);
    ASSERT_EQ(h.listener(kSlot2).wakeups().size(), 1u);
    EXPECT_EQ(h.listener(kSlot2).wakeups()[0]["intent"], "fix the build");
    EXPECT_TRUE(h.queue().empty());

    const std::vector<PostedComment> comments = h.forge.comments();
    // The first comment acknowledges the pick-up by slot 1; the second tells of the hand-over.
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[1].issue, 7);
    EXPECT_EQ(comments[1].body,
              "**orvak-slot-1** stopped answering — your request has been handed to "
              "**orvak-slot-2**.");
    EXPECT_TRUE(h.loggedPrefix("dispatcher: slot orvak-slot-1 lost: no answer since " +
                               formatRfc3339(assignedAt) + " (issue=7 repo=dorvel/orvak): "));
    EXPECT_TRUE(h.logged(
        "dispatcher: took back issue=7 repo=dorvel/orvak from lost slot=orvak-slot-1 and handed it "
        "to slot=orvak-slot-2"));
    EXPECT_EQ(h.dispatcher->takeBackCounts().lost, 1u);

    // The listing: existing keys first, last_seen at the end.
    const auto listing = nlohmann::ordered_json::parse(h.get("/slots").body);
    const auto& lost = listing["slots"][kSlot1];
    EXPECT_EQ(lost["status"], "lost");
    std::vector<std::string> keys;
    for (const auto& [key, value] : lost.items()) keys.push_back(key);
    // ordered_json keeps the order of the text, so this checks the sequence as well as the names.
    // The issue and repo keys are gone once the request is taken back, but assigned_at remains.
    EXPECT_EQ(keys, (std::vector<std::string>{"Config", "status", "assigned_at", "last_seen"}));
    EXPECT_EQ(lost["last_seen"], formatRfc3339Nano(assignedAt));
}

// Slot 1 holds issue 7, slot 2 holds 8, and 9 waits. After the loss the queue is 7, 9: the request
// that had already been started goes before the one that never was.
TEST_F(LivenessTest, WithNoFreeSlotTheTakenBackRequestHeadsTheQueue) {
    Harness h({kSlot1, kSlot2}, withClock());
    h.comment(7, "/claude first");
    h.comment(8, "/claude second");
    h.comment(9, "/claude third");
    ASSERT_EQ(h.queue().size(), 1u);
    h.listener(kSlot1).goDown();

    clock.advance(10min);
    // Slot 2 is just as old by the clock, but it answers this check, so its silence does not reach
    // the limit.
    h.dispatcher->checkSlots();

    EXPECT_TRUE(h.slots().at(kSlot1).lost());
    EXPECT_EQ(h.slots().at(kSlot2).AssignedIssue, 8) << "the answering slot keeps its work";
    const std::vector<QueuedWork> queued = h.queue();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].Evt.Issue, 7);
    EXPECT_EQ(queued[0].Intent, "first");
    EXPECT_EQ(queued[1].Evt.Issue, 9);
    const std::vector<PostedComment> comments = h.forge.comments();
    ASSERT_EQ(comments.back().issue, 7);
    EXPECT_EQ(comments.back().body, lostSlotComment);
    EXPECT_TRUE(h.logged(
        "dispatcher: took back issue=7 repo=dorvel/orvak from lost slot=orvak-slot-1 to the head "
        "of the queue (queue len=2)"));
}

// With a single slot nothing can take the request over, so 7 joins 8 in the queue until that same
// slot comes back.
TEST_F(LivenessTest, LostSlotThatAnswersAgainIsFreeAndTakesQueuedWork) {
    Harness h({kSlot1}, withClock());
    h.comment(7, "/claude first");
    h.comment(8, "/claude second");
    stopAnswering(h.listener(kSlot1));
    clock.advance(11min);
    h.dispatcher->checkSlots();
    ASSERT_TRUE(h.slots().at(kSlot1).lost());
    ASSERT_EQ(h.queue().size(), 2u);

    // Still silent: nothing changes, and a lost slot takes no work.
    clock.advance(1min);
    h.dispatcher->checkSlots();
    // An explicit drain shows that a lost slot is not treated as free: both requests stay queued.
    h.dispatcher->tryDrainQueue();
    EXPECT_TRUE(h.slots().at(kSlot1).lost());
    EXPECT_EQ(h.queue().size(), 2u);

    answerAgain(h.listener(kSlot1));
    h.dispatcher->checkSlots();
    EXPECT_TRUE(h.logged("dispatcher: slot orvak-slot-1 answers again — marked free"));
    // The check only frees the slot; the queue is drained in the background, so the test polls for
    // the new assignment and then lets that work finish before reading the rest.
    ASSERT_TRUE(eventually([&] { return h.slots().at(kSlot1).busy(); }));
    h.dispatcher->waitForBackground();
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 7) << "the taken-back request comes first";
    // An exact comparison is possible because the clock has not moved since the slot answered.
    EXPECT_EQ(h.slots().at(kSlot1).LastSeen, clock.now());
    ASSERT_EQ(h.queue().size(), 1u);
    EXPECT_EQ(h.queue()[0].Evt.Issue, 8);
}

// A follow-up goes to the slot already working on its issue. That slot refuses it, so it waits in
// the queue, and when the slot is lost the two requests for issue 7 become one: "also the docs"
// stays and "start" is dropped.
TEST_F(LivenessTest, FollowUpToDeadStickySlotIsQueuedAndGoesWithTheTakenBackRequest) {
    Harness h({kSlot1}, withClock());
    h.comment(7, "/claude start");
    stopAnswering(h.listener(kSlot1));

    // comment() expects status 200, so this also shows that the webhook is accepted although the
    // slot could not be reached.
    h.comment(7, "/claude also the docs");
    ASSERT_EQ(h.queue().size(), 1u);
    EXPECT_EQ(h.queue()[0].Intent, "also the docs");

    clock.advance(10min);
    h.dispatcher->checkSlots();
    ASSERT_TRUE(h.slots().at(kSlot1).lost());
    // One queued request for the issue, the newer one, at the head.
    const std::vector<QueuedWork> queued = h.queue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].Evt.Issue, 7);
    EXPECT_EQ(queued[0].Intent, "also the docs");
    EXPECT_EQ(h.forge.comments().back().body, lostSlotComment);
}

// Unlike the silence limit, this one must be exceeded: at exactly 8 hours the slot keeps its work,
// and at 8 hours and 1 minute it is freed. The request is dropped, not queued again.
TEST_F(LivenessTest, SlotBusyLongerThanTheLimitIsStoppedAndFreedWithAComment) {
    HarnessOptions options = withClock();
    options.maxBusy = 8h;
    Harness h({kSlot1}, options);
    h.comment(7, "/claude a long job");
    h.comment(8, "/claude next");

    // Far beyond the 10 minutes of silence allowed, but the listener answers its check, so the
    // slot is not lost.
    clock.advance(8h);
    h.dispatcher->checkSlots();
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 7) << "freed at the limit";

    clock.advance(1min);
    h.dispatcher->checkSlots();
    const auto wakeups = h.listener(kSlot1).wakeups();
    // The first message is the dispatch and the second the stop. More may follow, because the
    // background drain can already have sent issue 8; the number of comments is a lower bound for
    // the same reason.
    ASSERT_GE(wakeups.size(), 2u);
    EXPECT_EQ(wakeups[1]["event"], "stop");
    EXPECT_EQ(wakeups[1]["issue"], 7);
    const std::vector<PostedComment> comments = h.forge.comments();
    ASSERT_GE(comments.size(), 3u);
    EXPECT_EQ(comments[2].issue, 7);
    EXPECT_EQ(comments[2].body,
              "**orvak-slot-1** was busy with this request for longer than 8h — the slot has "
              "been freed and the request dropped.");
    EXPECT_TRUE(h.logged(
        "dispatcher: slot orvak-slot-1 busy for longer than 8h (issue=7 repo=dorvel/orvak) — "
        "marked free"));
    EXPECT_EQ(h.dispatcher->takeBackCounts().maxBusy, 1u);
    // The freed slot takes the queued request.
    ASSERT_TRUE(eventually([&] { return h.slots().at(kSlot1).AssignedIssue == 8; }));
}

TEST_F(LivenessTest, RestartKeepsALostSlotLostUntilItAnswers) {
    Harness h({kSlot1, kSlot2}, withClock());
    h.comment(7, "/claude start");
    const Time seen = h.slots().at(kSlot1).LastSeen;
    stopAnswering(h.listener(kSlot1));
    clock.advance(10min);
    h.dispatcher->checkSlots();
    ASSERT_TRUE(h.slots().at(kSlot1).lost());
    ASSERT_TRUE(h.slots().at(kSlot2).busy());

    const auto saved = nlohmann::json::parse(*sys::readFile(h.statePath()));
    EXPECT_EQ(saved["slots"][kSlot1]["status"], "lost");
    EXPECT_EQ(saved["slots"][kSlot1]["last_seen"], formatRfc3339Nano(seen));
    // The request is saved with its slot, so it can still be taken back if that slot is lost after
    // a restart.
    EXPECT_EQ(saved["slots"][kSlot2]["request"]["intent"], "start");

    // A new dispatcher on the same state file stands for the restart. rebuild() does not read the
    // file, so load() has to follow.
    h.rebuild();
    h.dispatcher->load();
    auto restored = h.slots();
    EXPECT_TRUE(restored.at(kSlot1).lost());
    EXPECT_EQ(restored.at(kSlot1).LastSeen, seen);
    ASSERT_TRUE(restored.at(kSlot2).busy());
    ASSERT_NE(restored.at(kSlot2).Request, nullptr);
    EXPECT_EQ(restored.at(kSlot2).Request->Intent, "start");
    EXPECT_TRUE(h.logged("dispatcher: load: restored slot orvak-slot-1 lost (last seen " +
                         formatRfc3339(seen) + ")"));

    answerAgain(h.listener(kSlot1));
    h.dispatcher->checkSlots();
    // The slot stays free because nothing is queued: issue 7 is with slot 2.
    EXPECT_TRUE(h.slots().at(kSlot1).free());
}

// The planted assignment has neither a request nor a last_seen, so the dispatcher has to make do
// without the original words and send the default intent.
TEST_F(LivenessTest, AssignmentFromAnOlderStateFileIsTakenBackWithTheDefaultIntent) {
    HarnessOptions options;
    options.serve = false;
    // Not served, so the state file can be written and loaded first; the test then calls the
    // dispatcher directly.
    Harness h({kSlot1, kSlot2}, withClock(options));
    ASSERT_TRUE(sys::writeFileAtomic(
        h.statePath(),
        R"({"slots":{"orvak-slot-1":{"status":"busy","assigned_issue":5,"assigned_repo":"dorvel/orvak","assigned_at":"2026-12-16T08:00:00Z"}},"queue":null})",
        0644));
    h.dispatcher->load();
    ASSERT_TRUE(h.slots().at(kSlot1).busy());
    h.listener(kSlot1).goDown();

    // Assigned long ago, but silence is counted from the dispatcher's start.
    clock.advance(9min);
    // The file says 08:00 and the clock starts at 09:00. Counted from the assignment, the silence
    // would already be 69 minutes here and the slot would be lost; counted from the start it is 9.
    h.dispatcher->checkSlots();
    EXPECT_TRUE(h.slots().at(kSlot1).busy());
    clock.advance(1min);
    h.dispatcher->checkSlots();
    EXPECT_TRUE(h.slots().at(kSlot1).lost());
    EXPECT_EQ(h.slots().at(kSlot2).AssignedIssue, 5);
    ASSERT_EQ(h.listener(kSlot2).wakeups().size(), 1u);
    EXPECT_EQ(h.listener(kSlot2).wakeups()[0]["intent"], "(no specific instructions)");
}

// A chat request has no issue to comment on, so the notice goes to its room and the forge gets no
// comment at all, not even for the pick-up.
TEST_F(LivenessTest, ChatRequesterHearsOfTheLostSlotInTheRoom) {
    testing::FakeHomeserver homeserver;
    HarnessOptions options = withClock();
    options.rooms =
        std::make_shared<const MatrixRoomMessenger>(homeserver.url(), homeserver.token());
    Harness h({kSlot1}, options);
    h.chat("!room:fake.test", "@dev:fake.test", "tidy the docs");
    ASSERT_TRUE(h.slots().at(kSlot1).busy());
    h.listener(kSlot1).goDown();

    clock.advance(10min);
    h.dispatcher->checkSlots();

    EXPECT_EQ(h.queue().size(), 1u);
    EXPECT_TRUE(h.forge.comments().empty());
    const auto sent = homeserver.sendRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].path.find("/send/m.room.message/"), std::string::npos) << sent[0].path;
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["body"], lostSlotComment);
}

// The failing answer takes 300 ms and the slot is freed after about 100, while the check is still
// waiting. The result then concerns an assignment that no longer exists and must not mark the slot
// lost or queue its request.
TEST_F(LivenessTest, SlotFreedWhileBeingCheckedIsLeftAsItIs) {
    Harness h({kSlot1}, withClock());
    h.comment(7, "/claude start");
    h.listener(kSlot1).setDelay(300ms);
    h.listener(kSlot1).setHealthStatus(503);
    clock.advance(10min);
    std::thread round([&] { h.dispatcher->checkSlots(); });
    std::this_thread::sleep_for(100ms);
    h.freeSlot(kSlot1);
    // Joined before the state is read, so the late result has been dealt with by then.
    round.join();
    EXPECT_TRUE(h.slots().at(kSlot1).free());
    EXPECT_EQ(h.dispatcher->takeBackCounts().lost, 0u);
}

// Runs on the real clock. Three checks more than before show that the watcher repeats its round
// and does not stop after the first.
TEST(SlotWatcherTest, ChecksBusySlotsEveryInterval) {
    Harness h({kSlot1, kSlot2});
    h.comment(7, "/claude start");
    const std::size_t before = h.listener(kSlot1).healthChecks();
    {
        // The inner block ends the watcher before the final checks and before the harness whose
        // dispatcher it refers to.
        const SlotWatcher watcher(*h.dispatcher, 20ms);
        EXPECT_TRUE(eventually([&] { return h.listener(kSlot1).healthChecks() >= before + 3; }));
    }
    EXPECT_EQ(h.listener(kSlot2).healthChecks(), 0u) << "free slots are not watched";
    EXPECT_FALSE(h.slots().at(kSlot1).LastSeen.isZero());
}

}  // namespace
}  // namespace orvak::dispatcher::test
