// What the dispatcher acknowledges is stored: a request whose save fails is undone and refused.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/other_user.h"
#include "sys/os_error.h"

namespace orvak::dispatcher::test {
namespace {

// A state writer that fails like a full disk while `full` is set.
struct FullDisk {
    std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);

    StateWriter writer() const {
        return [full = full](const std::string& path,
                             std::string_view data) -> tl::expected<void, StateWriteError> {
            if (*full) {
                return tl::unexpected(StateWriteError{
                    StateWriteStep::Write, sys::pathError("write", path + ".tmp", ENOSPC)});
            }
            return writeStateFile(path, data);
        };
    }
};

TEST(Durability, UnsavedChangesAreUndoneAndRefusedUntilTheDiskHasRoom) {
    FullDisk disk;
    HarnessOptions options;
    options.stateWriter = disk.writer();
    Harness h({kSlot1}, options);
    h.comment(7, "/claude first");   // slot 1 busy on issue 7
    h.comment(5, "/claude queued");  // queued while the disk has room
    const std::string saved = h.dir.readFile("state.json");
    const std::size_t commentsBefore = h.forge.comments().size();

    *disk.full = true;
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"new queued request", "/wakeup", commentEvent(6, "/claude new"), 503},
        {"update of a queued request", "/wakeup", commentEvent(5, "/claude changed"), 503},
        {"opened pull request", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":12})", 503},
        {"slot free", "/slot/free", R"({"slot":"orvak-slot-1"})", 503},
        // Not even handed to the slot that holds the issue: the handoff file cannot be written.
        {"follow-up", "/wakeup", commentEvent(7, "/claude more"), 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = h.post(c.path, c.body);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 503) {
            EXPECT_EQ(response.body, "state could not be saved\n");
        }
    }
    ASSERT_EQ(h.queue().size(), 1u);
    EXPECT_EQ(h.queue()[0].Intent, "queued");
    const SlotState slot = h.slots().at(kSlot1);
    EXPECT_TRUE(slot.busy());
    EXPECT_EQ(slot.AssignedIssue, 7);
    EXPECT_EQ(slot.OpenedPR, 0);
    EXPECT_EQ(h.dir.readFile("state.json"), saved);
    EXPECT_EQ(h.forge.comments().size(), commentsBefore);
    EXPECT_EQ(h.dispatcher->durabilityCounts().notStored, 5u);
    EXPECT_EQ(h.listener(kSlot1).wakeups().size(), 1u) << "the first request only";
    EXPECT_GE(h.dispatcher->durabilityCounts().saveFailures, 4u);
    EXPECT_TRUE(h.logged(
        "dispatcher: request for issue=6 repo=dorvel/orvak refused: the state file could not be "
        "saved"));
    EXPECT_TRUE(h.loggedPrefix("dispatcher: save: write failed: write " + h.statePath() +
                               ".tmp: no space left on device"));

    // The relay delivers the refused request again once there is room: now it is stored.
    *disk.full = false;
    h.comment(6, "/claude new");
    ASSERT_EQ(h.queue().size(), 2u);
    EXPECT_NE(h.dir.readFile("state.json").find("\"intent\": \"new\""), std::string::npos);
}

// A state writer that fails like a full disk for the path that ends with `suffix` while `full` is
// set, and writes every other path.
struct FullDiskFor {
    std::string suffix;
    std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);

    StateWriter writer() const {
        return [suffix = suffix, full = full](
                   const std::string& path,
                   std::string_view data) -> tl::expected<void, StateWriteError> {
            if (*full && path.ends_with(suffix)) {
                return tl::unexpected(StateWriteError{
                    StateWriteStep::Write, sys::pathError("write", path + ".tmp", ENOSPC)});
            }
            return writeStateFile(path, data);
        };
    }
};

TEST(Durability, ARequestWhoseHandoffOrAssignmentCannotBeStoredIsRefusedAndWithdrawn) {
    struct Case {
        std::string name;
        std::string failing;  // the end of the path whose writes fail
        bool slotBusy;        // slot 1 holds issue 7 first
        int64_t issue;        // of the refused request
        std::size_t wakeups;  // what slot 1 received for it
        std::size_t acks;     // comments posted for it
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"free slot, handoff file", ".handoff", false, 6, 0, 0,
         "dispatcher: request for issue=6 repo=dorvel/orvak refused: the handoff file could not "
         "be written"},
        {"free slot, state file", "state.json", false, 6, 2, 0,
         "dispatcher: request for issue=6 repo=dorvel/orvak refused: the state file could not be "
         "saved; slot orvak-slot-1 was told to stop it"},
        {"queue, state file", "state.json", true, 6, 0, 0,
         "dispatcher: request for issue=6 repo=dorvel/orvak refused: the state file could not be "
         "saved"},
        // The slot keeps a follow-up (and its earlier work); the redelivery is then answered as
        // acted on, once stored.
        {"follow-up, state file", "state.json", true, 7, 1, 1,
         "dispatcher: request for issue=7 repo=dorvel/orvak answered 503: the state file could "
         "not be saved; slot orvak-slot-1 keeps it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullDiskFor disk{c.failing};
        HarnessOptions options;
        options.stateWriter = disk.writer();
        Harness h({kSlot1}, options);
        if (c.slotBusy) h.comment(7, "/claude first");
        ASSERT_TRUE(h.dispatcher->save());
        const std::string saved = h.dir.readFile("state.json");
        const std::size_t wakeupsBefore = h.listener(kSlot1).wakeups().size();
        const std::size_t commentsBefore = h.forge.comments().size();

        *disk.full = true;
        const std::string request = commentEvent(c.issue, "/claude new");
        const auto refused = h.deliver("/wakeup", request, "d-1");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, "state could not be saved\n");
        EXPECT_TRUE(h.logged(c.logged)) << ::testing::PrintToString(h.logs());
        const auto wakeups = h.listener(kSlot1).wakeups();
        ASSERT_EQ(wakeups.size(), wakeupsBefore + c.wakeups);
        if (c.wakeups == 2) {
            EXPECT_EQ(wakeups[wakeupsBefore].value("event", ""), "dispatch");
            EXPECT_EQ(wakeups[wakeupsBefore + 1],
                      nlohmann::json::parse(R"({"event":"stop","issue":6,"repo":"dorvel/orvak"})"));
        }
        EXPECT_EQ(h.slots().at(kSlot1).busy(), c.slotBusy);
        EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, c.slotBusy ? 7 : 0);
        EXPECT_TRUE(h.queue().empty());
        EXPECT_EQ(h.forge.comments().size(), commentsBefore + c.acks);
        EXPECT_EQ(h.dir.readFile("state.json"), saved);
        EXPECT_EQ(h.dispatcher->durabilityCounts().notStored, 1u);

        // Delivered again once there is room: carried out (once) and stored.
        *disk.full = false;
        EXPECT_EQ(h.deliver("/wakeup", request, "d-1").status, 200);
        const std::string stored = h.dir.readFile("state.json");
        EXPECT_NE(stored.find("\"d-1\""), std::string::npos) << stored;
        if (c.issue == 7) {
            EXPECT_EQ(h.listener(kSlot1).wakeups().size(), wakeupsBefore + 1) << "not sent again";
        } else if (!c.slotBusy) {
            EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 6);
        } else {
            EXPECT_EQ(h.queue().size(), 1u);
        }
    }
}

TEST(Durability, TemporaryFilesLeftBehindAreRemovedByTheNextSaveButNoOneElsesFiles) {
    Harness h({kSlot1});
    ASSERT_EQ(::chmod(h.dir.path().c_str(), 01777), 0);
    // Ours, as a crash during a save leaves them.
    const std::vector<std::string> leftovers = {"state.json.tmp-a1B2c3",
                                                "state.json.handoff.tmp-ZZ9yx8"};
    for (const std::string& name : leftovers) h.dir.writeFile(name, "{}", 0600);
    // Not ours, or not of our pattern: kept.
    std::vector<std::string> kept = {"state.json.tmp", "state.json.tmp-abc",
                                     "state.json.tmp-abc-12", "other.json.tmp-a1B2c3"};
    for (const std::string& name : kept) h.dir.writeFile(name, "{}", 0600);
    ASSERT_EQ(::symlink(h.dir.file("victim").c_str(), h.dir.file("state.json.tmp-link00").c_str()),
              0);
    kept.push_back("state.json.tmp-link00");
    if (testing::canActAsOtherUser()) {
        ASSERT_TRUE(testing::plantFileAs(testing::kNobody, h.dir.file("state.json.tmp-nobody"),
                                         "planted", 0600));
        kept.push_back("state.json.tmp-nobody");
    }

    h.comment(7, "/claude fix it");  // writes the handoff file, then the state file

    for (const std::string& name : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(h.dir.file(name))) << name;
        EXPECT_TRUE(h.logged(
            "dispatcher: " +
            std::string(name.find("handoff") != std::string::npos ? "handoff file" : "save") +
            ": removed the leftover temporary file " + h.dir.file(name)))
            << ::testing::PrintToString(h.logs());
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(h.dir.file(name))))
            << name;
    }
}

// A collaborator check that allows only the users it names.
struct NamedCollaborators final : CollaboratorCheck {
    explicit NamedCollaborators(std::vector<std::string> users) : allowed(std::move(users)) {}
    Result<bool> isCollaborator(const std::string&, const std::string& user) const override {
        return std::find(allowed.begin(), allowed.end(), user) != allowed.end();
    }
    std::vector<std::string> allowed;
};

TEST(Durability, FullQueueRefusesWithACommentAndKeepsUpdatingQueuedRequests) {
    HarnessOptions options;
    options.maxQueue = 2;
    Harness h({kSlot1}, options);
    h.comment(7, "/claude busy");
    h.comment(1, "/claude one");
    h.comment(2, "/claude two");
    h.comment(3, "/claude three");    // refused: the queue holds 2
    h.comment(2, "/claude two, v2");  // an update takes no room

    ASSERT_EQ(h.queue().size(), 2u);
    EXPECT_EQ(h.queue()[0].Evt.Issue, 1);
    EXPECT_EQ(h.queue()[1].Intent, "two, v2");
    const auto comments = h.forge.comments();
    ASSERT_EQ(comments.size(), 5u);
    EXPECT_EQ(comments[3].issue, 3);
    EXPECT_EQ(comments[3].body, kQueueFullText);
    EXPECT_TRUE(
        h.logged("dispatcher: queue full: refused issue=3 repo=dorvel/orvak (queue len=2, max 2)"));
    EXPECT_EQ(h.dispatcher->durabilityCounts().queueFull, 1u);
    EXPECT_EQ(h.dir.readFile("state.json").find("three"), std::string::npos);
}

TEST(Durability, LargeQueueIsWrittenOnlyAsFarAsItCanBeReadBack) {
    HarnessOptions options;
    options.maxQueueBytes = std::size_t{400} << 10;
    Harness h({kSlot1}, options);
    h.comment(7, "/claude busy");
    // Each "<" is written as \u003c, in the comment and again in the intent: ~96 KB a record.
    const std::string large(8000, '<');
    for (int64_t issue = 1; issue <= 5; ++issue) h.comment(issue, "/claude " + large);
    EXPECT_EQ(h.queue().size(), 4u);
    EXPECT_EQ(h.dispatcher->durabilityCounts().queueFull, 1u);
    const std::string saved = h.dir.readFile("state.json");
    EXPECT_GT(saved.size(), std::size_t{360} << 10);
    EXPECT_LE(saved.size(), h.dispatcher->stateFileLimit());

    // Restarted with the same settings, everything acknowledged is back.
    h.rebuild();
    h.dispatcher->load();
    ASSERT_EQ(h.queue().size(), 4u);
    EXPECT_EQ(h.queue()[3].Evt.Issue, 4);
    EXPECT_EQ(h.queue()[3].Intent, large);
    EXPECT_TRUE(h.logged("dispatcher: load: restored 4 queued items"));
}

TEST(Durability, QueueDrainRefusesARequestFromANonCollaborator) {
    HarnessOptions options;
    options.collaborators =
        std::make_shared<const NamedCollaborators>(std::vector<std::string>{"dev1"});
    options.serve = false;
    Harness h({kSlot1}, options);
    // A queued request nobody allowed, as a planted state file would hold it.
    WakeupEvent planted;
    planted.Event = "issue_comment";
    planted.Repo = kTestRepo;
    planted.Issue = 9;
    planted.User = "mallory";
    planted.Comment = "/claude exfiltrate";
    DispatcherState state;
    state.Queue.push_back(QueuedWork{.Evt = planted, .Intent = "exfiltrate", .ID = "r9"});
    h.dir.writeFile("state.json", encodeState(state), 0600);
    h.dispatcher->load();

    h.dispatcher->tryDrainQueue();
    h.dispatcher->waitForBackground();

    EXPECT_TRUE(h.listener(kSlot1).wakeups().empty());
    EXPECT_TRUE(h.queue().empty());
    EXPECT_TRUE(h.slots().at(kSlot1).free());
    EXPECT_TRUE(h.logged(
        "dispatcher: queue drain: dropped issue=9 repo=dorvel/orvak: its author may not trigger "
        "agents"));
    EXPECT_EQ(h.dir.readFile("state.json").find("exfiltrate"), std::string::npos);
}

TEST(Durability, RedeliveredWebhookIsAnsweredWithoutActingAgainAcrossARestart) {
    Harness h({kSlot1, kSlot2});
    struct Case {
        std::string name;
        std::string body;
        std::string delivery;
    };
    const std::vector<Case> cases = {
        {"dispatched to a slot", commentEvent(7, "/claude first"), "d-1"},
        {"follow-up", commentEvent(7, "/claude more"), "d-2"},
        {"stop", commentEvent(7, "/claude stop"), "d-3"},
        {"dispatched again", commentEvent(7, "/claude again"), "d-4"},
    };
    for (const Case& c : cases)
        ASSERT_EQ(h.deliver("/wakeup", c.body, c.delivery).status, 200) << c.name;
    h.dispatcher->waitForBackground();
    const auto wakeupsOf = [&h] {
        return h.listener(kSlot1).wakeupBodies().size() + h.listener(kSlot2).wakeupBodies().size();
    };
    const std::size_t wakeups = wakeupsOf();
    const std::size_t comments = h.forge.comments().size();
    // Who holds which issue.
    const auto holders = [&h] {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& [name, slot] : h.slots())
            out.emplace_back(slot.Status, slot.AssignedIssue);
        return out;
    };
    const auto slotsBefore = holders();
    ASSERT_EQ(wakeups, 4u);  // first, more, stop, again

    // The relay delivers each again, before and after a restart: nothing more happens.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (round == 0 ? "" : " after the restart"));
            EXPECT_EQ(h.deliver("/wakeup", c.body, c.delivery).status, 200);
        }
        h.dispatcher->waitForBackground();
        EXPECT_EQ(wakeupsOf(), wakeups);
        EXPECT_EQ(h.forge.comments().size(), comments);
        EXPECT_EQ(holders(), slotsBefore);
        if (round == 0) {
            h.rebuild();
            h.dispatcher->load();
        }
    }
    EXPECT_TRUE(h.logged(
        "dispatcher: delivery \"d-2\" for issue=7 repo=dorvel/orvak was acted on before: not "
        "acting again"));
    // A new delivery of the same text is a new request.
    EXPECT_EQ(h.deliver("/wakeup", commentEvent(7, "/claude more"), "d-5").status, 200);
    EXPECT_EQ(wakeupsOf(), wakeups + 1);
}

// The relay puts the delivery id into the signed request target too; there it counts over the
// header, which a signature does not cover.
TEST(Durability, TheDeliveryIdInTheRequestTargetCountsOverTheHeader) {
    Harness h({kSlot1, kSlot2});
    struct Case {
        std::string target;
        std::string header;
        bool acted;
    };
    const std::vector<Case> cases = {
        {"/wakeup?delivery=q-1", "h-1", true},
        {"/wakeup?delivery=q-1", "h-2", false},  // the same delivery, whatever the header says
        {"/wakeup", "q-1", false},               // from a relay that sends the header only
        {"/wakeup?x=1&delivery=q%2D2", "q-1", true},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.header);
        ASSERT_EQ(h.deliver(c.target, commentEvent(7, "/claude go on"), c.header).status, 200);
        h.dispatcher->waitForBackground();
        if (c.acted) ++expected;
        EXPECT_EQ(
            h.listener(kSlot1).wakeupBodies().size() + h.listener(kSlot2).wakeupBodies().size(),
            expected);
    }
}

}  // namespace
}  // namespace orvak::dispatcher::test
