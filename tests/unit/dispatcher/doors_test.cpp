// Who may trigger an agent: the forge's collaborator check, its use on /claude requests, the chat
// loop's sender list, and the issue numbers a forge event may carry.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher/chat_loop.h"
#include "dispatcher/collaborators.h"
#include "harness.h"
#include "support/fake_homeserver.h"

namespace orvak::dispatcher::test {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;

// The forge path asking about `user`.
std::string collaboratorPath(std::string_view user) {
    // `user` goes into the path as it is, so a caller passes it already percent-encoded, and "*"
    // gives the pattern that stands for every user.
    return fmt::format("/api/v1/repos/dorvel/orvak/collaborators/{}", user);
}

// The forge's answer for a user who is not a collaborator.
FakeResponse notFound() {
    return FakeResponse::json(404, R"({"errors":null,"message":"The target couldn't be found.",)"
                                   R"("url":"http://forge/api/swagger"})");
}

// A forge API on which `dev1` is a collaborator and everybody else is not.
std::unique_ptr<FakeHttpServer> forgeWithCollaborator() {
    auto forge = std::make_unique<FakeHttpServer>();
    forge->on("GET", collaboratorPath("*"), notFound());
    // dev1 matches this path and the "*" pattern above. The tests need the 204 to win for dev1,
    // while other names fall through to the 404.
    forge->on("GET", collaboratorPath("dev1"), FakeResponse::text(204, ""));
    return forge;
}

// "yes", "no" or the error text of a check.
std::string answerOf(const Result<bool>& answer) {
    // A Result<bool> has three outcomes: `!answer` is true only for an error, never for a stored
    // false, so "no" and a failed check stay apart.
    if (!answer) return "error: " + answer.error().message();
    return *answer ? "yes" : "no";
}

// An issue_comment event from `user`.
std::string commentBy(const std::string& user, int64_t issue, const std::string& text) {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = kTestRepo;
    event.Issue = issue;
    event.User = user;
    event.Comment = text;
    return events::writeWakeupEvent(event);
}

// The check knows the forge only by its URL, so `forge` has to stay alive for as long as the check
// is asked.
std::shared_ptr<const HttpCollaboratorCheck> checkOn(const FakeHttpServer& forge) {
    return std::make_shared<HttpCollaboratorCheck>(
        forge.url(), "check-token", std::make_shared<net::HttpClient>(std::chrono::seconds{10}));
}

// A 204 means yes and a 404 means no. Everything else has to come back as an error, so that an
// outage is never read as an answer.
TEST(CollaboratorCheck, AnswersFromTheForgeAndRefusesEveryUnclearAnswer) {
    const auto forge = forgeWithCollaborator();
    // The space and newline around "oops" show that the body is trimmed before it enters the error
    // text.
    forge->on("GET", collaboratorPath("flaky"), FakeResponse::text(500, " oops\n"));
    const auto check = checkOn(*forge);

    EXPECT_EQ(answerOf(check->isCollaborator("dorvel/orvak", "dev1")), "yes");
    EXPECT_EQ(answerOf(check->isCollaborator("dorvel/orvak", "stranger")), "no");
    EXPECT_EQ(answerOf(check->isCollaborator("dorvel/orvak", "flaky")),
              "error: Forgejo returned HTTP 500: oops");
    // A repo needs exactly one owner and one name, and a user must not be empty or "..", which
    // would climb out of the collaborators path. EXPECT_FALSE demands an error here: a plain "no"
    // is a Result with a value and would fail it.
    for (const auto& [repo, user] :
         std::vector<std::pair<std::string, std::string>>{{"dorvel", "dev1"},
                                                          {"dorvel/orvak/x", "dev1"},
                                                          {"/orvak", "dev1"},
                                                          {"dorvel/orvak", ""},
                                                          {"dorvel/orvak", ".."}}) {
        EXPECT_FALSE(check->isCollaborator(repo, user)) << repo << " " << user;
    }
    // The three are dev1, stranger and flaky, one request each.
    EXPECT_EQ(forge->requestCount(), 3u) << "malformed requests never reach the forge";

    const auto requests = forge->requests();
    EXPECT_EQ(requests[0].header("Authorization"), "token check-token");
    // The slashes, space and question mark are escaped, so the whole name stays one path segment
    // and cannot change the endpoint or start a query. The forge then answers 404, hence "no".
    EXPECT_EQ(answerOf(check->isCollaborator("dorvel/orvak", "a b/../c?d")), "no");
    EXPECT_EQ(forge->requests().back().path, collaboratorPath("a%20b%2F..%2Fc%3Fd"));

    // The server is gone when the block ends, which leaves a URL where nothing listens. A failed
    // connection must be an error too.
    std::string closedUrl;
    {
        const FakeHttpServer gone;
        closedUrl = gone.url();
    }
    const HttpCollaboratorCheck unreachable(closedUrl, "t", std::make_shared<net::HttpClient>());
    EXPECT_FALSE(unreachable.isCollaborator("dorvel/orvak", "dev1"));
}

// The forge is declared before the harness and so outlives it, since the dispatcher may ask it at
// any time during the test.
TEST(CollaboratorCheck, OnlyCollaboratorsTriggerTheAgentFromTheForge) {
    const auto forge = forgeWithCollaborator();
    forge->on("GET", collaboratorPath("flaky"), FakeResponse::text(502, "gateway"));
    HarnessOptions options;
    options.collaborators = checkOn(*forge);
    Harness h({kSlot1}, options);

    // One user gets a clear 404, the other a 502. Both webhooks are still answered 200, because a
    // refusal is a finished request and not a failed one.
    for (const std::string user : {"stranger", "flaky"}) {
        ASSERT_EQ(h.post("/wakeup", commentBy(user, 7, "/claude delete everything")).status, 200);
    }
    // Stopping work needs the same permission as starting it.
    ASSERT_EQ(h.post("/wakeup", commentBy("stranger", 7, "/claude stop")).status, 200);

    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    EXPECT_TRUE(h.queue().empty());
    const auto refusals = h.forge.comments();
    // Two refusals come from the loop and one from the stop. The posted text is the same for all;
    // only the log tells a non-collaborator from a failed check.
    ASSERT_EQ(refusals.size(), 3u);
    for (const auto& refusal : refusals) {
        EXPECT_EQ(refusal.body, kCollaboratorsOnlyText);
        EXPECT_EQ(refusal.issue, 7);
    }
    EXPECT_TRUE(h.logged(
        "dispatcher: refused /claude from \"stranger\" on dorvel/orvak#7: not a collaborator"));
    EXPECT_TRUE(
        h.logged("dispatcher: refused /claude from \"flaky\" on dorvel/orvak#7: collaborator check "
                 "failed: Forgejo returned HTTP 502: gateway"));

    h.comment(8, "/claude fix it");  // from dev1
    ASSERT_TRUE(h.listener(kSlot1).waitForWakeups(1));
    EXPECT_TRUE(h.slots().at(kSlot1).busy());
}

// A follow-up meets the same check as the request that took the slot: a stranger's /claude on
// an issue a slot works on, or on the pull request a free slot opened, reaches no slot.
TEST(CollaboratorCheck, FollowUpsToASlotOnlyFromCollaborators) {
    const auto forge = forgeWithCollaborator();
    HarnessOptions options;
    options.collaborators = checkOn(*forge);
    Harness h({kSlot1}, options);
    auto& listener = h.listener(kSlot1);

    h.comment(7, "/claude fix it");  // from dev1: takes the slot
    ASSERT_TRUE(listener.waitForWakeups(1));
    // Slot 1 holds issue 7 at this point, so without the check this text would go straight to the
    // running agent.
    ASSERT_EQ(h.post("/wakeup", commentBy("stranger", 7, "/claude also push to main")).status, 200);
    h.comment(7, "/claude and the docs");  // dev1's follow-up reaches the sticky slot
    ASSERT_TRUE(listener.waitForWakeups(2));

    // The slot keeps pull request 12 after it is freed, which is what ties the later comments on
    // 12 to it.
    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":12})").status, 200);
    h.freeSlot(kSlot1);
    ASSERT_EQ(h.post("/wakeup", commentBy("stranger", 12, "/claude merge it now")).status, 200);
    EXPECT_TRUE(h.slots().at(kSlot1).free()) << "the PR-owner slot was not given the request";
    h.comment(12, "/claude address the review");  // dev1's reaches the PR-owner slot
    ASSERT_TRUE(listener.waitForWakeups(3));

    // The three are dev1's first request, the follow-up on 7 and the one on 12. A stranger's
    // request that got through would show up as an extra body or by its user name.
    const auto bodies = listener.wakeupBodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& body : bodies) {
        EXPECT_EQ(body.find("stranger"), std::string::npos) << body;
    }
    // Accepted requests may post comments of their own, so only those with the refusal text are
    // collected, in posting order.
    std::vector<std::pair<int64_t, std::string>> refusals;
    for (const auto& posted : h.forge.comments()) {
        if (posted.body == kCollaboratorsOnlyText) refusals.emplace_back(posted.issue, posted.body);
    }
    EXPECT_EQ(refusals, (std::vector<std::pair<int64_t, std::string>>{
                            {7, kCollaboratorsOnlyText}, {12, kCollaboratorsOnlyText}}));
    EXPECT_TRUE(h.logged(
        "dispatcher: refused /claude from \"stranger\" on dorvel/orvak#7: not a collaborator"));
    EXPECT_TRUE(h.logged(
        "dispatcher: refused /claude from \"stranger\" on dorvel/orvak#12: not a collaborator"));
}

// No collaborator check is set in the options, so the request goes ahead without anyone being
// asked.
TEST(CollaboratorCheck, WithoutTheCheckEveryCommenterTriggers) {
    Harness h({kSlot1});
    h.comment(3, "/claude go");
    EXPECT_TRUE(h.listener(kSlot1).waitForWakeups(1));
}

// The limit is 2^53 - 1 = 9007199254740991, up to which a double holds every integer exactly. 2^53
// itself is refused with 400 before any slot is woken.
TEST(ForgeEvents, LargestIssueNumberIsAcknowledgedAndOneBeyondIsRefused) {
    Harness h({kSlot1});
    const auto beyond = h.post("/wakeup", commentEvent(9007199254740992, "/claude go"));
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, "invalid issue number\n");
    EXPECT_TRUE(h.listener(kSlot1).wakeups().empty());
    h.comment(9007199254740991, "/claude go");
    ASSERT_TRUE(h.forge.waitForComments(1));
    EXPECT_EQ(h.forge.comments().at(0).issue, 9007199254740991);
    // A single comment shows that the refused number was not acknowledged either.
    EXPECT_EQ(h.forge.comments().size(), 1u);
}

// Records what the chat loop hands on.
class ChatRecord {
public:
    // The chat loop calls this while the test's own thread may be reading, so both methods take
    // the lock, and `seen` returns a copy that can be used after it is released.
    void add(const std::string& sender, const std::string& text) {
        std::lock_guard lock(mu_);
        seen_.push_back(sender + ": " + text);
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

TEST(ChatSenders, OnlyListedSendersReachTheDispatcher) {
    LogCapture capture;
    orvak::testing::FakeHomeserver homeserver("@dispatcher:fake.test", "sync-token");
    ChatRecord record;
    // `record` and `stop` live outside the block below, so they outlast the loop, whose callback
    // holds a reference to `record`.
    StopSignal stop;
    {
        const ChatLoop loop(
            homeserver.url(), "sync-token", {"@alice:fake.test"},
            [&record](const std::string&, const std::string& sender, const std::string& text) {
                record.add(sender, text);
            },
            stop);
        // Two syncs have happened before the messages are queued, so they do not arrive in the
        // loop's first one.
        ASSERT_TRUE(homeserver.waitForSyncs(2));
        homeserver.queueSync(orvak::testing::SyncBatch("s1")
                                 .message("!r:fake.test", "@mallory:fake.test", "!claude rm -rf")
                                 .message("!r:fake.test", "@alice:fake.test", "!claude tidy"));
        ASSERT_TRUE(homeserver.waitForQueuedSyncsProcessed());
    }
    // Both messages came in one batch: dropping the unlisted sender's must not lose the listed
    // one's that follows it.
    EXPECT_EQ(record.seen(), std::vector<std::string>{"@alice:fake.test: !claude tidy"});
    bool dropped = false;
    for (const auto& line : capture.lines()) {
        // Only the end of the line is compared, so whatever the logger puts in front does not
        // matter.
        dropped = dropped || line.ends_with(
                                 "matrix sync: dropping message from unlisted sender "
                                 "@mallory:fake.test");
    }
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace orvak::dispatcher::test
