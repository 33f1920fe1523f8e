// Atomic replacement in a shared directory: nothing planted beside the target, under the fixed
// temporary names earlier versions used, stops a save or is touched by it.

#include "sys/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/other_user.h"
#include "sys/files.h"

namespace orvak::sys {
namespace {

using test::ScratchDir;
using testing::kNobody;

struct PlantedCase {
    std::string name;
    // The planted entry's name beside the target "state.json".
    std::string planted;
    // A link to "victim" (else a file holding "planted").
    bool link;
    // Planted by another user (needs root), else by this one.
    bool otherUser;
};

TEST(AtomicFile, APlantedFileOrLinkAtAnOldTemporaryNameChangesNothing) {
    // In a sticky directory open to everyone, as /tmp is, another user's entry cannot be removed
    // or replaced by anyone but its owner and root; root ignores the sticky bit, so only the
    // entries' being left untouched shows that they were never used.
    const std::vector<PlantedCase> cases = {
        {"another user's file at .tmp", "state.json.tmp", false, true},
        {"another user's link at .tmp", "state.json.tmp", true, true},
        {"another user's file at .handoff.tmp", "state.json.handoff.tmp", false, true},
        {"own file at .tmp", "state.json.tmp", false, false},
        {"own link at .tmp", "state.json.tmp", true, false},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && !testing::canActAsOtherUser()) continue;
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        const std::string planted = dir.file(c.planted);
        const std::string victim = dir.file("victim");
        const uid_t owner = c.otherUser ? kNobody : ::geteuid();
        const bool made = c.link ? testing::plantLinkAs(owner, planted, victim)
                                 : testing::plantFileAs(owner, planted, "planted", 0666);
        ASSERT_TRUE(made);
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        for (const std::string content : {"first", "second"}) {
            auto written = writeFileAtomic(dir.file("state.json"), content, 0600);
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(readFile(dir.file("state.json")).value(), content);
        }

        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        if (!c.link) {
            EXPECT_EQ(readFile(planted).value(), "planted");
        }
        const std::vector<std::string> entries = {"state.json", c.planted};  // sorted
        EXPECT_EQ(dir.entries(), entries) << "no victim, no temporary file left";
    }
}

TEST(AtomicFile, AnAbandonedOrFailedReplacementRemovesItsTemporaryFile) {
    ScratchDir dir;
    const std::string path = dir.file("state.json");
    ASSERT_TRUE(writeFileAtomic(path, "kept", 0600));
    {
        auto file = AtomicFile::create(path);
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(file->write("abandoned"));
        EXPECT_EQ(file->temporaryPath().rfind(path + ".tmp-", 0), 0u);
        EXPECT_EQ(dir.entries().size(), 2u);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"state.json"});
    EXPECT_EQ(readFile(path).value(), "kept");

    // A write after the file was closed fails; the temporary file goes with the object.
    {
        auto file = AtomicFile::create(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->finish());
        EXPECT_FALSE(file->write("late"));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"state.json"});
    EXPECT_EQ(readFile(path).value(), "kept");
}

TEST(AtomicFile, NamesAreUnpredictableAndNeverReused) {
    ScratchDir dir;
    const std::string path = dir.file("state.json");
    auto first = AtomicFile::create(path);
    auto second = AtomicFile::create(path);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->temporaryPath(), second->temporaryPath());
    struct stat info {};
    ASSERT_EQ(::stat(first->temporaryPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "only the owner may use a temporary file";
}

}  // namespace
}  // namespace orvak::sys
