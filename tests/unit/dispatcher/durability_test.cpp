// What the dispatcher acknowledges is stored: a request whose save fails is undone and refused.

#include <atomic>
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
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
        // Handed to the slot that holds the issue: the slot has it, whatever the disk says.
        {"follow-up", "/wakeup", commentEvent(7, "/claude more"), 200},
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
    // Only the follow-up was acknowledged on the forge.
    ASSERT_EQ(h.forge.comments().size(), commentsBefore + 1);
    EXPECT_EQ(h.forge.comments().back().issue, 7);
    EXPECT_EQ(h.dispatcher->durabilityCounts().notStored, 4u);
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

}  // namespace
}  // namespace orvak::dispatcher::test
