// The log file: created private, appended to, never followed through a link; standard output
// redirected to it and back.

#include "agent/wakeup_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvak::agent {
namespace {

using orvak::testing::TempDir;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(WakeupLogFile, IsCreatedPrivateAndAppendedTo) {
    TempDir tmp;
    const std::string path = tmp.file("wakeup.log");
    {
        auto fd = openLogFile(path);
        ASSERT_TRUE(fd) << fd.error().message();
        ASSERT_TRUE(writeAll(fd->get(), "WAKEUP 1\n"));
    }
    EXPECT_EQ(modeOf(path), 0600u);
    {
        auto fd = openLogFile(path);
        ASSERT_TRUE(fd) << fd.error().message();
        ASSERT_TRUE(writeAll(fd->get(), "WAKEUP 2\n"));
    }
    EXPECT_EQ(tmp.readFile("wakeup.log"), "WAKEUP 1\nWAKEUP 2\n");

    tmp.writeFile("shared.log", "kept\n", 0644);
    auto existing = openLogFile(tmp.file("shared.log"));
    ASSERT_TRUE(existing);
    EXPECT_EQ(modeOf(tmp.file("shared.log")), 0644u) << "an existing file keeps its mode";
}

TEST(WakeupLogFile, RefusesSymbolicLinksAndMissingDirectories) {
    TempDir tmp;
    tmp.writeFile("target", "precious\n", 0600);
    std::filesystem::create_symlink(tmp.file("target"), tmp.file("link.log"));
    const auto linked = openLogFile(tmp.file("link.log"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(),
              "open " + tmp.file("link.log") + ": too many levels of symbolic links");
    EXPECT_EQ(tmp.readFile("target"), "precious\n");

    const auto missing = openLogFile(tmp.file("no/such/dir.log"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + tmp.file("no/such/dir.log") + ": no such file or directory");
}

TEST(WakeupLogFile, RefusesAFileOthersCouldWriteOrOwn) {
    TempDir tmp;
    for (const mode_t mode : {0664, 0646}) {
        const std::string path = tmp.file("open-" + std::to_string(mode) + ".log");
        tmp.writeFile("open-" + std::to_string(mode) + ".log", "planted\n", mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // past the umask
        const auto refused = openLogFile(path);
        ASSERT_FALSE(refused) << mode;
        EXPECT_EQ(refused.error().message(),
                  fmt::format("{} is writable by group or others (mode {:04o})", path, mode));
    }
    if (::geteuid() != 0) return;  // only root can give a file to another user
    const std::string path = tmp.writeFile("theirs.log", "planted\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const auto refused = openLogFile(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("{} is owned by uid 65534, not by this user (uid 0)", path));
    EXPECT_EQ(tmp.readFile("theirs.log"), "planted\n");
}

TEST(WakeupLogFile, BecomesStandardOutputUntilTheRedirectEnds) {
    TempDir tmp;
    {
        auto fd = openLogFile(tmp.file("out.log"));
        ASSERT_TRUE(fd);
        auto redirect = StdoutRedirect::to(std::move(*fd));
        ASSERT_TRUE(redirect) << redirect.error().message();
        (void)writeAll(STDOUT_FILENO, "WAKEUP redirected\n");
    }
    EXPECT_EQ(tmp.readFile("out.log"), "WAKEUP redirected\n");
    struct stat out {};
    struct stat log {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &out), 0);
    ASSERT_EQ(::stat(tmp.file("out.log").c_str(), &log), 0);
    EXPECT_FALSE(out.st_dev == log.st_dev && out.st_ino == log.st_ino) << "standard output is back";
}

TEST(WakeupLogFile, ARemovedOrReplacedFileIsOpenedAgain) {
    TempDir dir;
    const std::string path = dir.file("wakeup.log");
    auto opened = openLogFile(path);
    ASSERT_TRUE(opened) << opened.error().message();
    sys::UniqueFd fd = std::move(*opened);
    LogFollower follower(path, fd.get());

    ASSERT_TRUE(follower.refresh());
    ASSERT_TRUE(writeAll(fd.get(), "one\n"));
    EXPECT_EQ(dir.readFile("wakeup.log"), "one\n");

    std::filesystem::remove(path);
    ASSERT_TRUE(follower.refresh());
    ASSERT_TRUE(writeAll(fd.get(), "two\n"));
    EXPECT_EQ(dir.readFile("wakeup.log"), "two\n");

    dir.writeFile("rotated.log", "");
    std::filesystem::rename(dir.file("rotated.log"), path);
    ASSERT_TRUE(follower.refresh());
    ASSERT_TRUE(writeAll(fd.get(), "three\n"));
    EXPECT_EQ(dir.readFile("wakeup.log"), "three\n");

    // A reopen asked for (SIGHUP) opens the path again at once, before any line is written.
    std::filesystem::remove(path);
    ASSERT_TRUE(follower.reopen());
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(follower.refresh());
    ASSERT_TRUE(writeAll(fd.get(), "four\n"));
    EXPECT_EQ(dir.readFile("wakeup.log"), "four\n");

    // A link planted in its place is not followed; the file held stays in use.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.file("victim"), path);
    const auto refused = follower.refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open " + path + ": too many levels of symbolic links");
    EXPECT_FALSE(std::filesystem::exists(dir.file("victim")));
}

TEST(WakeupStatusOutput, WritesWholeLinesFromManyThreads) {
    std::ostringstream stream;
    StatusOutput status(stream);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&status, t] {
            for (int i = 0; i < 200; ++i) {
                status.line("thread " + std::to_string(t) + " line");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(stream.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" line")) << line;
    }
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace orvak::agent
