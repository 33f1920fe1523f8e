// The owner and mode checks of private files: keys and tokens only their owner may use, state
// files and logs that others may read but never change.

#include "sys/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "support/other_user.h"
#include "support/scoped_env.h"

namespace orvak::sys {
namespace {

using test::ScratchDir;
using testing::kNobody;

// Writes `content` to a new file of this user at `path` with exactly `mode`.
void writeOwnFile(const std::string& path, const std::string& content, mode_t mode) {
    // O_EXCL makes the open fail if the path exists, so an earlier file is never reused with its
    // old owner or mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // A fatal assertion returns from this helper only; the calling test runs on and meets the
    // absent file itself.
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is cut by the umask (0666 under umask 022 becomes 0644), so the exact
    // mode is set here. Doing it after the write also lets a 0400 file be filled.
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// One row of the table below: how the file is planted and what reading it must give. An empty
// error means the content must come back.
struct PrivateCase {
    std::string name;
    mode_t mode;
    // Owned by another user (needs root), else by this one.
    bool otherUser;
    // In $CREDENTIALS_DIRECTORY.
    bool credential;
    // The error with the path as {0} and this user's uid as {1}; empty when read.
    std::string error;
};

TEST(PrivateFile, OnlyAFileOfThisUserThatNobodyElseMayUseIsRead) {
    // The row for nobody's 0666 file breaks both rules and expects the owner message, so the owner
    // is checked before the mode. For credentials the owner does not count and only write bits are
    // refused: 0440 passes, 0620 fails on the group's write bit.
    const std::vector<PrivateCase> cases = {
        {"own, 0600", 0600, false, false, ""},
        {"own, 0400", 0400, false, false, ""},
        {"own, 0644", 0644, false, false,
         "{0} is readable or writable by group or others (mode 0644)"},
        {"own, 0640", 0640, false, false,
         "{0} is readable or writable by group or others (mode 0640)"},
        {"own, 0604", 0604, false, false,
         "{0} is readable or writable by group or others (mode 0604)"},
        {"own, 0666", 0666, false, false,
         "{0} is readable or writable by group or others (mode 0666)"},
        {"nobody's, 0666", 0666, true, false,
         "{0} is owned by uid 65534, not by this user (uid {1})"},
        {"nobody's, 0600", 0600, true, false,
         "{0} is owned by uid 65534, not by this user (uid {1})"},
        // systemd's credentials may be root's, readable through an access list (group bits).
        {"credential, nobody's, 0440", 0440, true, true, ""},
        {"credential, own, 0400", 0400, false, true, ""},
        {"credential, own, 0620", 0620, false, true,
         "{0} is writable by group or others (mode 0620)"},
        {"credential, nobody's, 0666", 0666, true, true,
         "{0} is writable by group or others (mode 0666)"},
    };
    for (const PrivateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Planting a file as another user needs privileges; without them only these rows are left
        // out and the rest of the table still runs.
        if (c.otherUser && !testing::canActAsOtherUser()) continue;
        ScratchDir dir;
        testing::ScopedEnv env;
        if (c.credential) {
            env.set("CREDENTIALS_DIRECTORY", dir.path());
        } else {
            // Unset explicitly, so that a value inherited from the environment of the test run
            // cannot affect the ordinary rows.
            env.unset("CREDENTIALS_DIRECTORY");
        }
        const std::string path = dir.file("token");
        if (c.otherUser) {
            // mkdtemp creates the directory with mode 0700, which would keep the other user out.
            ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // where nobody can plant it
            ASSERT_TRUE(testing::plantFileAs(kNobody, path, "s3cret\n", c.mode));
        } else {
            writeOwnFile(path, "s3cret\n", c.mode);
        }

        const auto read = readPrivateFile(path, 4096);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, "s3cret\n");
        } else {
            ASSERT_FALSE(read);
            // The format string comes from the table and is not known at compile time, hence
            // fmt::runtime. Rows that use only {0} are fine, as fmt ignores surplus arguments.
            EXPECT_EQ(read.error().message(),
                      fmt::format(fmt::runtime(c.error), path, ::geteuid()));
        }
    }
}

TEST(PrivateFile, StateFilesAndLogsMayBeReadButNeverChangedByOthers) {
    struct Case {
        mode_t mode;
        bool allowed;
    };
    const std::vector<Case> cases = {{0600, true},  {0644, true},  {0604, true},
                                     {0620, false}, {0602, false}, {0666, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:04o}", c.mode));
        // The check works on a stat record alone, so type, mode and owner are filled in by hand
        // and the path need not exist. Only the write bits 022 matter here: 0604 & 022 is 0 and
        // passes, 0620 & 022 is 020 and is refused.
        struct stat info {};
        info.st_mode = S_IFREG | c.mode;
        info.st_uid = ::geteuid();
        const auto checked =
            checkPrivateFile("/x/state.json", info, PrivateFileAccess::OthersMayRead);
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!checked) {
            EXPECT_EQ(
                checked.error().message(),
                fmt::format("/x/state.json is writable by group or others (mode {:04o})", c.mode));
        }
    }
    // The link has write bits for everyone too, yet the message must name the link: the file type
    // is judged before the mode.
    struct stat link {};
    link.st_mode = S_IFLNK | 0777;
    link.st_uid = ::geteuid();
    EXPECT_EQ(checkPrivateFile("/x/l", link, PrivateFileAccess::OthersMayRead).error().message(),
              "/x/l is a symbolic link");
}

TEST(PrivateFile, ALinkLeadsToTheFileThatIsChecked) {
    ScratchDir dir;
    const std::string target = dir.file("real");
    writeOwnFile(target, "k", 0600);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(readPrivateFile(dir.file("link"), 16).value(), "k");
    // Changing only the target's mode turns the same link from readable to refused. The message
    // names the path the caller gave, not the target.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    EXPECT_EQ(readPrivateFile(dir.file("link"), 16).error().message(),
              dir.file("link") + " is readable or writable by group or others (mode 0644)");
}

}  // namespace
}  // namespace orvak::sys
