#include "shell/slot.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shell_environment.h"

namespace orvak::shell {
namespace {

struct SlotCase {
    std::string path;
    std::string name;  // empty: not inside a slot
    std::int64_t port = 0;
};

class SlotInfoFromPathTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotInfoFromPathTest, FindsTheInnermostSlot) {
    const SlotCase& c = GetParam();
    const auto info = slotInfoFromPath(c.path);
    if (c.name.empty()) {
        ASSERT_FALSE(info) << c.path;
        EXPECT_EQ(info.error().message(),
                  "not inside a orvak-slot-N worktree (current path: " + c.path + ")");
        return;
    }
    ASSERT_TRUE(info) << c.path << ": " << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlotInfoFromPathTest,
    ::testing::Values(
        SlotCase{"/home/u/orvak-slot-3", "orvak-slot-3", 20001},
        SlotCase{"/home/u/orvak-slot-3/a/b", "orvak-slot-3", 20001},
        SlotCase{"/home/u/orvak-slot-3/", "orvak-slot-3", 20001},
        SlotCase{"/home/u/orvak-slot-1", "orvak-slot-1", 19999},
        SlotCase{"/home/u/orvak-slot-12", "orvak-slot-12", 20010},
        SlotCase{"/work/orvak-slot-2/tools/orvak-slot-7/src", "orvak-slot-7", 20005},
        SlotCase{"/home/u/orvak-slot-5-backup", "orvak-slot-5-backup", 20003},
        SlotCase{"/home/u/orvak-slot-+4", "orvak-slot-+4", 20002},
        SlotCase{"/home/u/orvak-slot- 6", "orvak-slot- 6", 20004},
        SlotCase{"/home/u/orvak-slot-007", "orvak-slot-007", 20005},
        SlotCase{"orvak-slot-9/sub", "orvak-slot-9", 20007},
        SlotCase{"/srv/orvak-slot-2/orvak-slot-0/x", "orvak-slot-2", 20000},
        SlotCase{"/home/u/orvak-slot-0/x", "", 0}, SlotCase{"/home/u/orvak-slot--2", "", 0},
        SlotCase{"/home/u/orvak-slot-", "", 0}, SlotCase{"/home/u/orvak-slot-x", "", 0},
        SlotCase{"/home/u/Orvak-slot-3", "", 0}, SlotCase{"/home/u/orvak-slot-\n3", "", 0},
        SlotCase{"/home/u/orvak-slot-99999999999999999999", "", 0},
        SlotCase{"/home/u/my-orvak-slot-3", "", 0}, SlotCase{"/", "", 0}, SlotCase{"", "", 0},
        SlotCase{"relative/dir", "", 0}));

class CurrentSlotTest : public test::ShellEnvironment {};

TEST_F(CurrentSlotTest, ReadsTheWorkingDirectory) {
    const std::string dir = enter("orvak-slot-4/src/deep");
    const auto info = currentSlotInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "orvak-slot-4");
    EXPECT_EQ(info->port, 20002);
}

TEST_F(CurrentSlotTest, OutsideAWorktreeNamesTheDirectory) {
    const std::string dir = enter("plain");
    const auto info = currentSlotInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(),
              "not inside a orvak-slot-N worktree (current path: " + dir + ")");
}

TEST_F(CurrentSlotTest, PrefersTheShellsPathThroughASymbolicLink) {
    const std::string target = enter("worktrees/abc");
    std::filesystem::create_directory_symlink(target, tmp_.file("orvak-slot-6"));
    enter("orvak-slot-6");  // PWD names the link, the kernel the target
    const auto info = currentSlotInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "orvak-slot-6");
}

TEST_F(CurrentSlotTest, IgnoresAStalePwd) {
    enter("orvak-slot-2");
    env_.set("PWD", tmp_.file("orvak-slot-8"));  // names no directory at all
    const auto info = currentSlotInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "orvak-slot-2");
}

TEST_F(CurrentSlotTest, ARemovedWorkingDirectoryIsAnError) {
    const std::string dir = enter("orvak-slot-3/gone");
    std::filesystem::remove(dir);
    env_.set("PWD", tmp_.path());
    const auto info = currentSlotInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(),
              "getting working directory: getwd: no such file or directory");
}

}  // namespace
}  // namespace orvak::shell
