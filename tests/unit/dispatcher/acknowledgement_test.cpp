// Acknowledgements on the forge are stored with the change they acknowledge, so that one a crash
// kept from being posted is posted after the restart, once.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

// A state writer that keeps a copy of every text it writes.
struct RecordingWriter {
    // The writer runs inside the dispatcher while the test reads, so the mutex guards the list.
    // Both sides hold it through a shared pointer, which keeps it alive as long as either of them
    // exists.
    struct Texts {
        std::mutex mu;
        std::vector<std::string> written;
    };
    std::shared_ptr<Texts> texts = std::make_shared<Texts>();

    StateWriter writer() const {
        return [texts = texts](const std::string& path, std::string_view data) {
            // The state file's texts; the handoff file beside it is written through here too.
            if (!path.ends_with(".handoff")) {
                // The lock covers the recording alone and is released before the real write below,
                // so a reader does not wait for the disk.
                std::lock_guard lock(texts->mu);
                texts->written.emplace_back(data);
            }
            // The text still goes to disk, because the test reads state.json back at its end.
            return writeStateFile(path, data);
        };
    }
    // Returns a copy made under the lock, so that a save coming in later cannot move the texts
    // while the test indexes them.
    std::vector<std::string> written() const {
        std::lock_guard lock(texts->mu);
        return texts->written;
    }
};

TEST(Acknowledgements, EachIsStoredWithItsChangeBeforeItIsPosted) {
    RecordingWriter disk;
    HarnessOptions options;
    options.stateWriter = disk.writer();
    Harness h({kSlot1}, options);
    struct Case {
        std::string name;
        int64_t issue;
        std::string intent;
        std::string ack;
    };
    // The order matters, as each case builds on the one before. There is a single slot: issue 7
    // takes it, a second request for issue 7 becomes a follow-up, issue 8 finds the slot busy and
    // is queued, and its second request changes the queued intent.
    const std::vector<Case> cases = {
        {"to a free slot", 7, "first", pickedUpText(kSlot1, "first")},
        {"follow-up", 7, "more", followUpText(kSlot1, "more")},
        {"queued", 8, "later",
         "All slots are currently busy — your request has been queued and will be picked up when "
         "one becomes available."},
        {"queue update", 8, "sooner",
         "Your request is already queued — updated the intent to: `sooner`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count before the request is also the index of the first save made after it.
        const std::size_t savesBefore = disk.written().size();
        const std::size_t commentsBefore = h.forge.comments().size();
        h.comment(c.issue, "/claude " + c.intent);
        ASSERT_EQ(h.forge.comments().size(), commentsBefore + 1);
        EXPECT_EQ(h.forge.comments().back().body, c.ack);
        // The first save after the request holds the change and its acknowledgement.
        const auto saves = disk.written();
        ASSERT_GT(saves.size(), savesBefore);
        // Looking at the first new save, not the latest, is what shows the order: had the change
        // been saved before its acknowledgement was added, this text would hold no record. Exactly
        // one record also means that the acknowledgement of the case before was already dropped.
        auto saved = decodeState(saves[savesBefore]);
        ASSERT_TRUE(saved) << saved.error().message();
        ASSERT_EQ(saved->Acks.size(), 1u);
        EXPECT_EQ(saved->Acks[0].Body, c.ack);
        EXPECT_EQ(saved->Acks[0].Issue, c.issue);
        EXPECT_EQ(saved->Acks[0].Repo, kTestRepo);
    }
    // Posted ones are gone from the next save.
    h.post("/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":12})");
    auto last = decodeState(h.dir.readFile("state.json"));
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_TRUE(last->Acks.empty());
}

// Seeds three comments on the forge and stores three acknowledgements for issue 7. One has its
// comment there, one has its text on issue 9, and one has its text there from too early. The first
// must be taken as posted and the other two must be posted now.
TEST(Acknowledgements, ARestartPostsOnlyThoseTheForgeDoesNotShow) {
    Harness h({kSlot1}, notServed());
    const std::string posted = pickedUpText(kSlot1, "posted before the crash");
    const std::string otherIssue = followUpText(kSlot1, "lost in the crash");
    const std::string earlier = "All slots are currently busy.";
    h.forge.seedComment(kTestRepo, 7, posted);
    // The same text on another issue, or well before the acknowledgement was stored, is not it.
    h.forge.seedComment(kTestRepo, 9, otherIssue);
    h.forge.seedComment(kTestRepo, 7, earlier);

    // The last acknowledgement is stamped an hour ahead, which puts the seeded comment with the
    // same text well before it, so that comment cannot count as its posting.
    const Time now = nowUtc();
    const auto ack = [&](std::string body, CommentKind kind, Time at) {
        return PendingAck{.Slot = kSlot1,
                          .Repo = kTestRepo,
                          .Issue = 7,
                          .Body = std::move(body),
                          .Kind = kind,
                          .At = at};
    };
    DispatcherState state;
    state.Acks = {ack(posted, CommentKind::PickedUp, now),
                  ack(otherIssue, CommentKind::FollowUp, now),
                  ack(earlier, CommentKind::Queued, now.add(std::chrono::hours{1}))};
    // The file has to be in place before `load`, which picks the pending acknowledgements up from
    // it.
    h.dir.writeFile("state.json", encodeState(state), 0600);
    h.dispatcher->load();
    // Posting goes on in the background after `load` returns, so the comments can be counted only
    // once that work is done.
    h.dispatcher->waitForBackground();

    const auto comments = h.forge.comments();
    // The three seeded comments come first, at indexes 0 to 2. The two new ones follow in the
    // order in which they were stored, both on issue 7.
    ASSERT_EQ(comments.size(), 5u);
    EXPECT_EQ(comments[3].issue, 7);
    EXPECT_EQ(comments[3].body, otherIssue);
    EXPECT_EQ(comments[4].issue, 7);
    EXPECT_EQ(comments[4].body, earlier);
    EXPECT_TRUE(h.logged(
        "dispatcher: load: the acknowledgement on issue=7 repo=dorvel/orvak was posted before the "
        "restart"));
    // An acknowledgement found on the forge is dropped from the file just like one posted now.
    // Otherwise the next start would have to ask about it again.
    auto saved = decodeState(h.dir.readFile("state.json"));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->Acks.empty());

    // Loaded again, nothing is posted twice.
    h.rebuild();
    h.dispatcher->load();
    h.dispatcher->waitForBackground();
    EXPECT_EQ(h.forge.comments().size(), 5u);
}

// Without an answer from the forge, the comment may or may not be there already. Posting it could
// repeat it, so it is held back, logged and counted as a failure.
TEST(Acknowledgements, OneTheForgeCannotBeAskedAboutIsNotPostedBlindly) {
    Harness h({kSlot1}, notServed());
    DispatcherState state;
    state.Acks = {PendingAck{.Slot = {},
                             .Repo = kTestRepo,
                             .Issue = 7,
                             .Body = "queued",
                             .Kind = CommentKind::Queued,
                             .At = nowUtc()}};
    h.dir.writeFile("state.json", encodeState(state), 0600);
    // Comment requests are made to fail before `load`, so the lookup already meets the 500. It
    // shows up below as the reason "server_error" under the kind of the acknowledgement, "queued".
    h.forge.failComments(500, R"({"message":"down"})");
    h.dispatcher->load();
    h.dispatcher->waitForBackground();

    EXPECT_TRUE(h.forge.comments().empty());
    EXPECT_TRUE(h.loggedPrefix(
        "dispatcher: load: acknowledgement on issue=7 repo=dorvel/orvak not posted: asking the "
        "forge whether it was failed:"));
    const auto failures = h.dispatcher->commentFailureCounts();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, "queued");
    EXPECT_EQ(failures[0].reason, "server_error");
}

TEST(Acknowledgements, StateFileRecordsRoundTripAndOlderFilesStillLoad) {
    DispatcherState state;
    // The body has a newline, quotes and non-ASCII letters, which must come through the JSON
    // unchanged. The comparison takes in the whole state, so the time has to survive with its full
    // precision too.
    state.Acks = {PendingAck{.Slot = kSlot1,
                             .Repo = kTestRepo,
                             .Issue = 7,
                             .Body = "line one\nline \"two\" — ünïcode",
                             .Kind = CommentKind::QueueUpdate,
                             .At = nowUtc()}};
    auto decoded = decodeState(encodeState(state));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, state);

    struct Case {
        std::string name;
        std::string text;
        std::string error;  // "" when it loads
    };
    // A missing or null list loads as an empty one, so files without the member stay usable. A
    // member of the wrong type or an unknown kind fails the whole load instead of being skipped.
    const std::vector<Case> cases = {
        {"no acks member", R"({"slots":{},"queue":null})", ""},
        {"acks null", R"({"slots":{},"queue":null,"acks":null})", ""},
        {"acks not a list", R"({"acks":{}})", "acks"},
        {"unknown kind",
         R"({"acks":[{"slot":"","repo":"a/b","issue":1,"kind":"shout","at":"2026-12-16T00:00:00Z","body":"x"}]})",
         "unknown comment kind \"shout\""},
        {"issue not a number",
         R"({"acks":[{"slot":"","repo":"a/b","issue":"1","kind":"queued","at":"2026-12-16T00:00:00Z","body":"x"}]})",
         "issue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = decodeState(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_TRUE(loaded->Acks.empty());
        } else {
            ASSERT_FALSE(loaded);
            // The messages are compared in part: it is enough that they name the member or the
            // kind at fault.
            EXPECT_NE(loaded.error().message().find(c.error), std::string::npos)
                << loaded.error().message();
        }
    }
}

// The bot repeats text written by a user, so links, images and mentions in it must not take effect
// in the bot's own comment. The code span around the intent has to hold whatever backticks the
// text brings along.
TEST(Acknowledgements, EchoTheIntentAsTextThatLinksNothing) {
    Harness h({kSlot1});
    struct Case {
        std::string name;
        std::string intent;
        std::string echoed;
    };
    // The fence grows with the text: the longest run in the "backticks" case is two, so three are
    // used, with a space inside each end because the text ends in a backtick. HTML comments are
    // taken out before quoting, which turns "fix <!-- ... -->it" into "fix it".
    const std::vector<Case> cases = {
        {"link", "re-authenticate at [forge login](http://evil.example/login)",
         "`re-authenticate at [forge login](http://evil.example/login)`"},
        {"image", "![t](http://evil.example/p.png)", "`![t](http://evil.example/p.png)`"},
        {"mention and reference", "@admin look at #3", "`@admin look at #3`"},
        {"autolinks", "see http://evil.example and <http://evil.example/x>",
         "`see http://evil.example and <http://evil.example/x>`"},
        {"HTML", "<b>bold</b> <img src=x onerror=y>", "`<b>bold</b> <img src=x onerror=y>`"},
        {"backticks", "run `make` and ``this``", "``` run `make` and ``this`` ```"},
        {"closing the span early", "` ![t](http://evil.example/p.png) `",
         "`` ` ![t](http://evil.example/p.png) ` ``"},
        {"hidden text removed first", "fix <!-- [x](http://evil.example) -->it", "`fix it`"},
    };
    int64_t issue = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = h.forge.comments().size();
        // Every case uses a new issue, starting at 21, and frees the slot at its end. Otherwise
        // the next request would be answered as a follow-up or as queued, not with the text
        // expected here.
        h.comment(++issue, "/claude " + c.intent);
        ASSERT_EQ(h.forge.comments().size(), before + 1);
        EXPECT_EQ(h.forge.comments().back().body,
                  "Picked up by **orvak-slot-1** — I'll get started on: " + c.echoed);
        h.freeSlot(kSlot1);
    }
}

}  // namespace
}  // namespace orvak::dispatcher::test
