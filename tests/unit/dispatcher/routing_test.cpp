// Routing of requests to slots: sticky, PR-owner and free slots, the queue, stops and drains,
// observed over HTTP through the fake listeners and the fake forge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "dispatcher/chat_request.h"
#include "harness.h"
#include "support/fake_http_server.h"

namespace orvak::dispatcher::test {
namespace {

using testing::PostedComment;

// Sends comments, chat messages and slot reports to a dispatcher and checks which slot is told,
// what is posted on the forge, what is logged and what stays queued. A request goes to the slot
// that holds its issue or opened its pull request, otherwise to a free slot, and with none free
// into the queue. Freeing a slot starts a drain that hands it the oldest queued request. Work done
// by a comment is finished when the call returns and can be checked at once; a drain runs in the
// background, so tests wait for it before they look.
std::string pickedUp(const std::string& slot, const std::string& intent) {
    return "Picked up by **" + slot + "** — I'll get started on: `" + intent + "`";
}

// Posted when no slot is free. A follow-up whose own slot does not answer gets a different text,
// see StickySlotUnreachableQueuesTheFollowUp.
const std::string queuedText =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

TEST(Routing, FreeSlotReceivesDispatchAndRequestIsAcknowledged) {
    Harness h({kSlot1});
    WakeupEvent event{.Event = "issue_comment",
                      .Repo = kTestRepo,
                      .Issue = 144,
                      .Title = "Flaky test in CI",
                      .User = "dev1",
                      .Comment = "/claude fix the flaky test",
                      .Branch = "",
                      .Status = "",
                      .MatrixRoomID = "",
                      .MatrixSource = false};
    ASSERT_EQ(h.post("/wakeup", json::write(toJson(event))).status, 200);

    const auto bodies = h.listener(kSlot1).wakeupBodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The request id is taken out before comparing because it is not fixed. No token and no Matrix
    // field may appear, since this harness has no slot token and the request came from the forge.
    EXPECT_EQ(
        withoutRequestId(bodies[0]),
        R"({"dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","intent":"fix the flaky test","issue":144,"repo":"dorvel/orvak","title":"Flaky test in CI","user":"dev1"})");
    const SlotState slot = h.slots().at(kSlot1);
    EXPECT_EQ(slot.Status, "busy");
    EXPECT_EQ(slot.AssignedIssue, 144);
    EXPECT_EQ(slot.AssignedRepo, kTestRepo);
    EXPECT_FALSE(slot.AssignedAt.isZero());
    // The comment is posted before /wakeup answers.
    const std::vector<PostedComment> comments = h.forge.comments();
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0].repo, kTestRepo);
    EXPECT_EQ(comments[0].issue, 144);
    EXPECT_EQ(comments[0].body, pickedUp(kSlot1, "fix the flaky test"));
    // A slot without a token of its own has its comments posted with the default token.
    EXPECT_EQ(comments[0].token, kDefaultToken);
    EXPECT_TRUE(h.logged("dispatcher: assigned issue=144 repo=dorvel/orvak to slot=orvak-slot-1"));
}

TEST(Routing, CommentWithoutCommandIsIgnored) {
    Harness h({kSlot1});
    h.comment(3, "looks good to me");
    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    EXPECT_TRUE(h.forge.comments().empty());
    // An ordinary comment leaves no trace at all, not even a log line.
    EXPECT_TRUE(h.logs().empty());
}

TEST(Routing, BareCommandUsesDefaultIntent) {
    Harness h({kSlot1});
    // Spaces after the command count as no instructions, so the slot gets the default text and not
    // an empty intent.
    h.comment(3, "/claude   ");
    ASSERT_EQ(h.listener(kSlot1).wakeups().size(), 1u);
    EXPECT_EQ(h.listener(kSlot1).wakeups()[0]["intent"], "(no specific instructions)");
}

TEST(Routing, FollowUpGoesToStickySlotAndKeepsItsAssignment) {
    Harness h({kSlot1, kSlot2});
    h.comment(7, "/claude start");
    // Worked out from the state, so this test does not depend on which free slot is tried first.
    const std::string holder = h.slots().at(kSlot1).busy() ? kSlot1 : kSlot2;
    const std::string other = holder == kSlot1 ? kSlot2 : kSlot1;
    // Taken before the follow-up, to show that the follow-up does not restart the assignment's
    // clock.
    const Time assignedAt = h.slots().at(holder).AssignedAt;

    h.comment(7, "/claude also update the docs");

    const auto wakeups = h.listener(holder).wakeups();
    ASSERT_EQ(wakeups.size(), 2u);
    EXPECT_EQ(wakeups[1]["intent"], "also update the docs");
    EXPECT_TRUE(h.listener(other).wakeupBodies().empty());
    EXPECT_EQ(h.slots().at(holder).AssignedAt, assignedAt);
    EXPECT_EQ(h.slots().at(holder).AssignedIssue, 7);
    ASSERT_EQ(h.forge.comments().size(), 2u);
    EXPECT_EQ(h.forge.comments()[1].body,
              "**" + holder + "** received your follow-up: `also update the docs`");
    EXPECT_TRUE(h.logged(
        "dispatcher: routed follow-up for issue=7 repo=dorvel/orvak to existing slot=" + holder));
}

TEST(Routing, StickySlotUnreachableQueuesTheFollowUp) {
    Harness h({kSlot1, kSlot2});
    h.comment(7, "/claude start");
    // Goes down after it took the issue, so the dispatcher still has it as the busy holder of
    // issue 7.
    h.listener(kSlot1).goDown();

    h.comment(7, "/claude again");
    h.comment(7, "/claude and once more");

    EXPECT_TRUE(h.loggedPrefix("dispatcher: sticky slot orvak-slot-1 unreachable: Post \"" +
                               h.listener(kSlot1).url() + "/wakeup\": "));
    // Not handed to the free slot while the sticky one may still be working on the issue.
    EXPECT_TRUE(h.listener(kSlot2).wakeupBodies().empty());
    const std::vector<QueuedWork> queued = h.queue();
    // Both follow-ups concern the same issue, so the second replaces the intent of the first
    // instead of adding an entry.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].Evt.Issue, 7);
    EXPECT_EQ(queued[0].Intent, "and once more");
    EXPECT_TRUE(h.logged("dispatcher: queued issue=7 repo=dorvel/orvak (queue len=1)"));
    const std::vector<PostedComment> comments = h.forge.comments();
    ASSERT_EQ(comments.size(), 3u);
    EXPECT_EQ(comments[1].body,
              "**orvak-slot-1** is not answering — your follow-up has been queued and will be "
              "picked up when a slot becomes available.");
    EXPECT_EQ(comments[2].body,
              "Your request is already queued — updated the intent to: `and once more`");
    EXPECT_TRUE(h.slots().at(kSlot1).busy());
}

TEST(Routing, PullRequestFollowUpGoesToPROwnerSlot) {
    Harness h({kSlot1, kSlot2});
    // The slot is free but known as the opener of PR 12. Slot 1 is free too, so a message at slot
    // 2 shows that the PR record decided the choice.
    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-2","pr":12})").status, 200);

    h.comment(12, "/claude address the review");

    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    ASSERT_EQ(h.listener(kSlot2).wakeups().size(), 1u);
    const SlotState owner = h.slots().at(kSlot2);
    EXPECT_TRUE(owner.busy());
    EXPECT_EQ(owner.AssignedIssue, 12);
    // Assigning the PR to its owner uses up the record: from now on the slot is found by its
    // assigned issue, 12.
    EXPECT_EQ(owner.OpenedPR, 0);
    ASSERT_EQ(h.forge.comments().size(), 1u);
    EXPECT_EQ(h.forge.comments()[0].body, pickedUp(kSlot2, "address the review"));
    EXPECT_TRUE(
        h.logged("dispatcher: routed PR follow-up for issue=12 repo=dorvel/orvak to PR-owner "
                 "slot=orvak-slot-2"));
}

TEST(Routing, PROwnerSlotDownDropsTheRequestEvenWithFreeSlots) {
    Harness h({kSlot1, kSlot2});
    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-2","pr":12})").status, 200);
    h.listener(kSlot2).goDown();

    h.comment(12, "/claude address the review");

    EXPECT_TRUE(
        h.loggedPrefix("dispatcher: PR-owner slot orvak-slot-2 identity check failed: "
                       "healthz unreachable: Get \"" +
                       h.listener(kSlot2).url() + "/healthz\": "));
    // There is no fallback: the request goes neither to the free slot nor into the queue, and
    // nobody is told on the forge. The log line is the one sign of it.
    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    EXPECT_TRUE(h.queue().empty());
    EXPECT_TRUE(h.forge.comments().empty());
    EXPECT_TRUE(h.slots().at(kSlot2).free());
    // Still recorded, unlike after a successful hand-over, so the next comment on PR 12 picks this
    // slot again.
    EXPECT_EQ(h.slots().at(kSlot2).OpenedPR, 12);
}

TEST(Routing, PROwnerSlotRejectingTheMessageDropsTheRequest) {
    Harness h({kSlot1, kSlot2});
    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-2","pr":12})").status, 200);
    // The identity check passes here and the message itself is refused, which is the second point
    // of failure. The log shows the answer's body with the white space around it trimmed.
    h.listener(kSlot2).setWakeupAnswer(503, " busy \n");

    h.comment(12, "/claude address the review");

    EXPECT_TRUE(h.logged(
        "dispatcher: PR-owner slot orvak-slot-2 unreachable: slot returned HTTP 503: busy"));
    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    EXPECT_TRUE(h.slots().at(kSlot2).free());
}

// The first free slot tried fails in one of several ways; the request goes to the next one.
TEST(Routing, FailingFreeSlotIsSkipped) {
    // Where a redirecting slot points: it must receive nothing.
    testing::FakeHttpServer elsewhere;
    // Answers with the first slot's name on purpose. If a /healthz redirect were followed, the
    // identity check would pass and the slot would be taken, which the checks below would notice.
    elsewhere.setFallback([](const testing::RecordedRequest&) {
        return testing::FakeResponse::json(200, R"({"slot":"orvak-slot-1"})");
    });
    struct Case {
        std::string name;
        std::function<void(testing::FakeSlotListener&)> breakIt;
        std::string logPrefix;
    };
    // A slot can fail at two steps: the identity check through /healthz, and the /wakeup message
    // after it. The prefix in each case tells which step gave up.
    const std::vector<Case> cases = {
        {"down", [](testing::FakeSlotListener& l) { l.goDown(); },
         "dispatcher: slot orvak-slot-1 identity check failed: healthz unreachable: "},
        {"wrong name", [](testing::FakeSlotListener& l) { l.reportName("orvak-slot-9"); },
         "dispatcher: slot orvak-slot-1 identity check failed: identity mismatch: expected "
         "\"orvak-slot-1\", got \"orvak-slot-9\""},
        {"healthz 503", [](testing::FakeSlotListener& l) { l.setHealthStatus(503); },
         "dispatcher: slot orvak-slot-1 identity check failed: healthz returned 503"},
        {"wakeup 500", [](testing::FakeSlotListener& l) { l.setWakeupAnswer(500, "  boom \n"); },
         "dispatcher: slot orvak-slot-1 unreachable: slot returned HTTP 500: boom"},
        // A redirect is not followed: the dispatch message and its tokens go nowhere else.
        {"wakeup redirect",
         [&](testing::FakeSlotListener& l) {
             // A 307 asks the client to repeat the same method and body, so following it would
             // send the complete dispatch message to the other server.
             l.redirect("/wakeup", elsewhere.url() + "/wakeup", 307);
         },
         "dispatcher: slot orvak-slot-1 unreachable: slot orvak-slot-1 answered with a redirect "
         "(HTTP 307) to \"" +
             elsewhere.url() + "/wakeup\"; not followed"},
        {"healthz redirect",
         [&](testing::FakeSlotListener& l) {
             l.redirect("/healthz", elsewhere.url() + "/healthz", 302);
         },
         "dispatcher: slot orvak-slot-1 identity check failed: slot orvak-slot-1 answered with a "
         "redirect (HTTP 302) to \"" +
             elsewhere.url() + "/healthz\"; not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case, so that both slots start free and the message and comment counts
        // start from zero.
        Harness h({kSlot1, kSlot2});
        c.breakIt(h.listener(kSlot1));
        h.comment(20, "/claude go");
        EXPECT_TRUE(h.loggedPrefix(c.logPrefix));
        // The failed attempt leaves no assignment on the slot that was skipped.
        EXPECT_TRUE(h.slots().at(kSlot1).free());
        EXPECT_TRUE(h.slots().at(kSlot2).busy());
        ASSERT_EQ(h.listener(kSlot2).wakeups().size(), 1u);
        ASSERT_EQ(h.forge.comments().size(), 1u);
        EXPECT_EQ(h.forge.comments()[0].body, pickedUp(kSlot2, "go"));
    }
    // Checked after the loop, so it covers both redirect cases.
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST(Routing, SlowSlotTimesOutAndTheNextIsUsed) {
    HarnessOptions options;
    // The slot answers after 3 s and is given up after 300 ms. The margin is wide so that a slow
    // test machine does not change the outcome.
    options.slotTimeout = std::chrono::milliseconds{300};
    Harness h({kSlot1, kSlot2}, options);
    h.listener(kSlot1).setDelay(std::chrono::seconds{3});
    h.comment(21, "/claude go");
    EXPECT_TRUE(h.loggedPrefix(
        "dispatcher: slot orvak-slot-1 identity check failed: healthz unreachable: Get \""));
    EXPECT_TRUE(h.slots().at(kSlot2).busy());
}

TEST(Routing, EverySlotBusyQueuesAndUpdatesInPlace) {
    Harness h({kSlot1});
    h.comment(1, "/claude first");
    h.comment(5, "/claude second");
    h.comment(6, "/claude third");
    // Issue 5 is queued already, so its text is replaced and it keeps its place ahead of issue 6.
    h.comment(5, "/claude second, but better");

    const std::vector<QueuedWork> queue = h.queue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].Evt.Issue, 5);
    EXPECT_EQ(queue[0].Intent, "second, but better");
    EXPECT_EQ(queue[0].Evt.Comment, "/claude second, but better");
    EXPECT_EQ(queue[1].Evt.Issue, 6);

    const auto comments = h.forge.comments();
    ASSERT_EQ(comments.size(), 4u);
    EXPECT_EQ(comments[1].body, queuedText);
    EXPECT_EQ(comments[1].issue, 5);
    EXPECT_EQ(comments[1].token, kDefaultToken);
    // The fourth comment, after one pickup and two queue notices: an update is acknowledged with
    // its own text.
    EXPECT_EQ(comments[3].body,
              "Your request is already queued — updated the intent to: `second, but better`");
    EXPECT_TRUE(h.logged("dispatcher: queued issue=5 repo=dorvel/orvak (queue len=1)"));
    EXPECT_TRUE(h.logged("dispatcher: queued issue=6 repo=dorvel/orvak (queue len=2)"));
    EXPECT_TRUE(h.logged("dispatcher: updated queued intent for issue=5 repo=dorvel/orvak"));
    EXPECT_EQ(h.listener(kSlot1).wakeupBodies().size(), 1u);
}

TEST(Routing, ChatRequestsFollowUpAndCollapseWhenQueued) {
    HarnessOptions options;
    options.matrixBotToken = "bot-secret";
    Harness h({kSlot1}, options);

    h.chat("!room1:example", "@ann:example", "  tidy the docs ");
    // Chat requests have no repo and issue 0, so a message from another room and another user
    // still counts as a follow-up for the slot working on chat.
    h.chat("!room2:example", "@bob:example", "and the README");
    auto wakeups = h.listener(kSlot1).wakeupBodies();
    ASSERT_EQ(wakeups.size(), 2u);
    // The intent arrives trimmed and the title is made from the sender. The bot token and the room
    // go along with a chat request.
    EXPECT_EQ(
        withoutRequestId(wakeups[0]),
        R"({"dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","intent":"tidy the docs","issue":0,"matrix_bot_token":"bot-secret","matrix_room_id":"!room1:example","matrix_source":true,"repo":"","title":"Matrix message from @ann:example","user":"@ann:example"})");
    EXPECT_TRUE(
        h.logged("dispatcher: matrix_message room=!room1:example user=@ann:example intent=\"tidy "
                 "the docs\""));
    EXPECT_TRUE(
        h.logged("dispatcher: routed follow-up for issue=0 repo= to existing slot=orvak-slot-1"));

    // The only slot now works on a forge issue: chat requests queue and collapse into one item.
    h.freeSlot(kSlot1);
    // Freeing the slot started a drain. Waiting for it here keeps it from running into the
    // requests that follow.
    h.dispatcher->waitForBackground();
    h.comment(9, "/claude forge work");
    h.chat("!room1:example", "@ann:example", "first");
    h.chat("!room3:example", "@cy:example", "latest");

    const std::vector<QueuedWork> queue = h.queue();
    // Both messages share the empty repo and issue 0, so the later one replaces the room and the
    // intent of the earlier.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].Intent, "latest");
    EXPECT_EQ(queue[0].Evt.MatrixRoomID, "!room3:example");
    // Only the forge request was acknowledged.
    ASSERT_EQ(h.forge.comments().size(), 1u);
    EXPECT_EQ(h.forge.comments()[0].issue, 9);

    // Handed out at the next drain, still without a comment.
    h.freeSlot(kSlot1);
    // The fourth message: two from chat, one for issue 9, then the drained one, found at index 3
    // below.
    ASSERT_TRUE(h.listener(kSlot1).waitForWakeups(4));
    h.dispatcher->waitForBackground();
    EXPECT_EQ(h.listener(kSlot1).wakeups()[3]["matrix_room_id"], "!room3:example");
    EXPECT_EQ(h.forge.comments().size(), 1u);
}

TEST(Routing, ChatStopIsARequestNotAStop) {
    Harness h({kSlot1});
    const auto request = chatRequest("!room:example", "@ann:example", "!claude stop");
    ASSERT_TRUE(request);
    // The "!claude" prefix has been removed, so the text equals a forge stop word and must still
    // be treated as an instruction.
    EXPECT_EQ(request->Comment, "stop");
    h.dispatcher->handleMatrixMessage(*request);

    const auto wakeups = h.listener(kSlot1).wakeups();
    ASSERT_EQ(wakeups.size(), 1u);
    EXPECT_EQ(wakeups[0]["event"], "dispatch");
    EXPECT_EQ(wakeups[0]["intent"], "stop");
    EXPECT_TRUE(h.slots().at(kSlot1).busy());
    // This line is logged by a stop that finds no holder, so its absence shows that the stop path
    // was not entered.
    EXPECT_FALSE(h.loggedPrefix("dispatcher: no busy slot found for stop"));
}

TEST(Routing, ForgeRequestNeverCarriesTheMatrixBotToken) {
    HarnessOptions options;
    options.matrixBotToken = "bot-secret";
    Harness h({kSlot1}, options);
    h.comment(4, "/claude go");
    ASSERT_EQ(h.listener(kSlot1).wakeupBodies().size(), 1u);
    // Looks for the value in the raw message, so it is found under any key.
    EXPECT_EQ(h.listener(kSlot1).wakeupBodies()[0].find("bot-secret"), std::string::npos);
    EXPECT_FALSE(h.listener(kSlot1).wakeups()[0].contains("matrix_room_id"));
}

TEST(Routing, SlotTokenIsForwardedAndSignsItsAcknowledgements) {
    HarnessOptions options;
    options.slotTokens[kSlot1] = "token-of-slot-1";
    Harness h({kSlot1, kSlot2}, options);
    h.comment(1, "/claude one");
    h.comment(2, "/claude two");

    // The slot's own token travels in the message. For a slot without one the key is left out, not
    // sent empty.
    EXPECT_EQ(h.listener(kSlot1).wakeups().at(0)["forgejo_token"], "token-of-slot-1");
    EXPECT_FALSE(h.listener(kSlot2).wakeups().at(0).contains("forgejo_token"));
    const auto comments = h.forge.comments();
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[0].token, "token-of-slot-1");
    EXPECT_EQ(comments[1].token, kDefaultToken);
}

TEST(Routing, StopFreesTheHolderAndDrainsTheQueue) {
    Harness h({kSlot1});
    h.comment(7, "/claude work on seven");
    h.comment(9, "/claude work on nine");
    ASSERT_EQ(h.queue().size(), 1u);

    // Extra spaces and capitals do not matter when a stop is recognised.
    h.comment(7, "/claude  STOP ");

    auto wakeups = h.listener(kSlot1).wakeupBodies();
    // At least two, because the drain may already have sent the third message. The stop is at
    // index 1 in either case.
    ASSERT_GE(wakeups.size(), 2u);
    EXPECT_EQ(wakeups[1], R"({"event":"stop","issue":7,"repo":"dorvel/orvak"})");
    EXPECT_TRUE(h.logged("dispatcher: slot orvak-slot-1 marked free after stop"));

    // The queued request is handed to the freed slot in the background.
    ASSERT_TRUE(h.listener(kSlot1).waitForWakeups(3));
    h.dispatcher->waitForBackground();
    EXPECT_EQ(h.listener(kSlot1).wakeups()[2]["issue"], 9);
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 9);
    EXPECT_TRUE(h.queue().empty());
    EXPECT_TRUE(h.logged(
        "dispatcher: queue drain: assigned issue=9 repo=dorvel/orvak to slot=orvak-slot-1"));

    // The stop acknowledgement and the drain's run concurrently; both are posted.
    ASSERT_TRUE(h.forge.waitForComments(4));
    std::vector<std::string> last;
    for (std::size_t i = 2; i < 4; ++i) last.push_back(h.forge.comments()[i].body);
    EXPECT_THAT(last, ::testing::UnorderedElementsAre("Stopping work on this issue.",
                                                      pickedUp(kSlot1, "work on nine")));
}

TEST(Routing, StopWithoutHolderStillAcknowledgesAndKeepsTheQueue) {
    Harness h({kSlot1});
    h.comment(1, "/claude busy");
    h.comment(5, "/claude queued");

    // "cancel" works as a stop too. It looks for a slot working on issue 5, and the queued request
    // for that issue stays where it is.
    h.comment(5, "/claude cancel");

    EXPECT_TRUE(h.logged("dispatcher: no busy slot found for stop: repo=dorvel/orvak issue=5"));
    ASSERT_EQ(h.forge.comments().size(), 3u);
    EXPECT_EQ(h.forge.comments()[2].body, "Stopping work on this issue.");
    ASSERT_EQ(h.queue().size(), 1u);
    EXPECT_EQ(h.queue()[0].Evt.Issue, 5);
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 1);
}

TEST(Routing, StopSignalFailureStillFreesTheSlot) {
    Harness h({kSlot1});
    h.comment(7, "/claude go");
    // Set after the dispatch, so that the stop message is the one refused. The slot is freed all
    // the same, since otherwise it would stay busy with a stopped issue.
    h.listener(kSlot1).setWakeupAnswer(500, "no");
    h.comment(7, "/claude stop");
    EXPECT_TRUE(h.logged(
        "dispatcher: stop signal to slot orvak-slot-1 failed: slot returned HTTP 500: no"));
    EXPECT_TRUE(h.slots().at(kSlot1).free());
}

TEST(Routing, ClosedPullRequestStopsItsSlotWithoutComment) {
    Harness h({kSlot1});
    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":30})").status, 200);
    // The comment turns the recorded PR into an assignment with issue 30. The close event finds
    // the slot by that number.
    h.comment(30, "/claude polish");
    ASSERT_TRUE(h.slots().at(kSlot1).busy());

    ASSERT_EQ(
        h.post(
             "/wakeup",
             R"({"event":"pull_request_closed","repo":"dorvel/orvak","issue":30,"status":"merged"})")
            .status,
        200);

    EXPECT_TRUE(
        h.logged("dispatcher: PR#30 merged in repo=dorvel/orvak — stopping any assigned slot"));
    EXPECT_EQ(h.listener(kSlot1).wakeupBodies().back(),
              R"({"event":"stop","issue":30,"repo":"dorvel/orvak"})");
    const SlotState slot = h.slots().at(kSlot1);
    EXPECT_TRUE(slot.free());
    EXPECT_EQ(slot.AssignedIssue, 0);
    EXPECT_EQ(slot.OpenedPR, 0);
    EXPECT_FALSE(slot.AssignedAt.isZero());  // a stop keeps the time of the stopped assignment
    // Just the pickup: closing a pull request stops the work without a comment, unlike a stop
    // asked for by a user.
    EXPECT_EQ(h.forge.comments().size(), 1u);
}

TEST(Routing, SlotFreeHandsOutOneQueuedRequestPerDrain) {
    Harness h({kSlot1, kSlot2});
    h.comment(1, "/claude one");
    h.comment(2, "/claude two");
    h.comment(3, "/claude three");
    h.comment(4, "/claude four");
    // Issues 1 and 2 hold the slots, 3 and 4 wait.
    ASSERT_EQ(h.queue().size(), 2u);

    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":99})").status, 200);
    // One freed slot takes one request: it is busy again with issue 3, and 4 waits for the next
    // drain.
    h.freeSlot(kSlot1);
    EXPECT_TRUE(h.logged("dispatcher: slot orvak-slot-1 marked free"));
    h.dispatcher->waitForBackground();

    const SlotState slot = h.slots().at(kSlot1);
    EXPECT_EQ(slot.AssignedIssue, 3);  // the oldest queued request
    EXPECT_EQ(slot.OpenedPR, 99);      // unchanged by /slot/free and by the drain
    ASSERT_EQ(h.queue().size(), 1u);
    EXPECT_EQ(h.queue()[0].Evt.Issue, 4);
}

TEST(Routing, SlotPickedByARunningDrainIsTakenByNoOtherDrainOrDispatch) {
    Harness h({kSlot1});
    h.comment(1, "/claude one");
    h.comment(2, "/claude two");
    h.comment(3, "/claude three");
    // The dispatch of issue 1 already made identity checks, so the wait below needs this count to
    // recognise the drain's own check.
    const std::size_t checksBefore = h.listener(kSlot1).healthChecks();
    h.listener(kSlot1).setDelay(std::chrono::milliseconds{500});

    h.freeSlot(kSlot1);  // its drain now waits for the slow identity check
    // Once the check has arrived, the drain has chosen the slot but not yet assigned it. A second
    // drain and a new request are then sent into that gap.
    ASSERT_TRUE(eventually([&] { return h.listener(kSlot1).healthChecks() > checksBefore; }));
    h.dispatcher->startDrain();
    h.comment(4, "/claude four");
    h.dispatcher->waitForBackground();

    std::vector<int64_t> issues;
    for (const auto& message : h.listener(kSlot1).wakeups()) issues.push_back(message["issue"]);
    // Issue 2 was handed out once and nothing else reached the slot. Issue 4 found no slot to take
    // and was queued behind 3.
    EXPECT_EQ(issues, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 2);
    const auto queue = h.queue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].Evt.Issue, 3);
    EXPECT_EQ(queue[1].Evt.Issue, 4);
}

TEST(Routing, FailedDrainPutsTheItemBackInFront) {
    Harness h({kSlot1});
    h.comment(1, "/claude one");
    h.comment(2, "/claude two");
    h.comment(3, "/claude three");
    // Changed after issue 1 was dispatched, so the drain's identity check is the first to fail.
    h.listener(kSlot1).reportName("someone-else");

    h.freeSlot(kSlot1);
    h.dispatcher->waitForBackground();

    EXPECT_TRUE(h.logged(
        "dispatcher: queue drain: slot orvak-slot-1 identity check failed: identity mismatch: "
        "expected \"orvak-slot-1\", got \"someone-else\""));
    const auto queue = h.queue();
    ASSERT_EQ(queue.size(), 2u);
    // The drain had taken out issue 2. Putting it back at the end would give 3, 2 and cost the
    // oldest request its turn.
    EXPECT_EQ(queue[0].Evt.Issue, 2);
    EXPECT_EQ(queue[1].Evt.Issue, 3);
    EXPECT_TRUE(h.slots().at(kSlot1).free());
}

TEST(Routing, StateIsSavedBeforeAFailingCommentIsReported) {
    Harness h({kSlot1});
    // Set before the request, so that its acknowledgement is the comment that fails.
    h.forge.failComments(500, "  {\"message\":\"down\"}\n");
    h.comment(8, "/claude go");
    EXPECT_TRUE(h.logged(
        "dispatcher: post ack comment failed: Forgejo returned HTTP 500: {\"message\":\"down\"}"));
    EXPECT_TRUE(h.slots().at(kSlot1).busy());
    // Read from the file and not over HTTP: the assignment is on disk although the forge refused
    // the comment.
    EXPECT_NE(h.dir.readFile("state.json").find("\"assigned_issue\": 8"), std::string::npos);
}

}  // namespace
}  // namespace orvak::dispatcher::test
