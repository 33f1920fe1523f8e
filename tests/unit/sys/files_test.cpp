#include "sys/files.h"
#include "sys/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "sys/process.h"
#include "sys/spawn.h"

namespace orvak::sys {
namespace {

using test::ScratchDir;
using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ReadFile, ReadsWholeFileOrFailsLikeGo) {
    ScratchDir dir;
    const std::string path = dir.file("data");
    ASSERT_TRUE(writeFileAtomic(path, std::string("line\0with nul\n", 14), 0644));
    auto content = readFile(path);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, std::string("line\0with nul\n", 14));

    auto missing = readFile(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + dir.file("missing") + ": no such file or directory");

    auto directory = readFile(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(WriteFileAtomic, NewFileGetsTheGivenModeExactly) {
    const mode_t previousMask = ::umask(077);
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        ScratchDir dir;
        const std::string path = dir.file("new.json");
        auto written = writeFileAtomic(path, "{}", mode);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(modeOf(path), mode);
        EXPECT_EQ(readFile(path).value(), "{}");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.json"});
    }
    ::umask(previousMask);
}

TEST(WriteFileAtomic, ExistingFileKeepsItsMode) {
    ScratchDir dir;
    const std::string path = dir.file("state.json");
    ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    auto written = writeFileAtomic(path, "new content", 0600);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(modeOf(path), 0604u);
    EXPECT_EQ(readFile(path).value(), "new content");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    ScratchDir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, "precious", 0644));
    const std::string path = dir.file("state.json");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    ASSERT_TRUE(writeFileAtomic(path, "state", 0600));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(readFile(path).value(), "state");
    EXPECT_EQ(readFile(victim).value(), "precious");
}

TEST(WriteFileAtomic, MissingDirectoryFailsAndCreatesNothing) {
    ScratchDir dir;
    const std::string path = dir.file("missing/state.json");
    auto written = writeFileAtomic(path, "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "open " + path + ": no such file or directory");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
    ScratchDir dir;
    const std::string path = dir.file("occupied");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    auto written = writeFileAtomic(path, "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind("rename " + path + ".tmp-", 0), 0u)
        << written.error().message();
    EXPECT_NE(written.error().message().find(" " + path + ": "), std::string::npos);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"occupied"});
}

TEST(MakeDirectories, CreatesMissingLevelsAndKeepsExistingOnes) {
    const mode_t previousMask = ::umask(022);
    ScratchDir dir;
    const std::string top = dir.file("a");
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    auto made = makeDirectories(dir.file("a/b/c/"), 0755);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(modeOf(top), 0700u);
    EXPECT_TRUE(fileExists(dir.file("a/b/c")).value());
    EXPECT_TRUE(makeDirectories(dir.file("a/b"), 0700));  // already there
    EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);
    ::umask(previousMask);
}

TEST(MakeDirectories, AFileInTheWayIsNotADirectory) {
    ScratchDir dir;
    const std::string file = dir.file("file");
    ASSERT_TRUE(writeFileAtomic(file, "", 0644));
    for (const std::string& path : {file, file + "/sub", file + "/sub/deeper"}) {
        auto made = makeDirectories(path, 0755);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error().message(), "mkdir " + file + ": not a directory");
    }
}

TEST(FileExists, DistinguishesAbsenceFromErrors) {
    ScratchDir dir;
    const std::string file = dir.file("file");
    ASSERT_TRUE(writeFileAtomic(file, "", 0640));
    EXPECT_TRUE(fileExists(file).value());
    EXPECT_TRUE(fileExists(dir.path()).value());
    EXPECT_FALSE(fileExists(dir.file("missing")).value());
    auto underFile = fileExists(file + "/x");
    ASSERT_FALSE(underFile);
    EXPECT_EQ(underFile.error().message(), "stat " + file + "/x: not a directory");
    EXPECT_EQ(fileMode(file).value(), 0640u);
    EXPECT_FALSE(fileMode(dir.file("missing")));
}

TEST(FileLock, ExcludesASecondHolderUntilReleased) {
    ScratchDir dir;
    const std::string path = dir.file("credentials.lock");
    std::optional<FileLock> first;
    {
        auto lock = FileLock::acquire(path);
        ASSERT_TRUE(lock) << lock.error().message();
        first.emplace(std::move(*lock));
    }
    EXPECT_EQ(modeOf(path), 0600u);

    std::atomic<bool> acquired{false};
    std::thread second([&] {
        auto lock = FileLock::acquire(path);
        acquired = lock.has_value();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(acquired.load());
    first.reset();
    for (int i = 0; i < 1000 && !acquired.load(); ++i) std::this_thread::sleep_for(10ms);
    second.join();
    EXPECT_TRUE(acquired.load());
}

TEST(FileLock, ExcludesAnotherProcess) {
    if (!lookPath("flock")) GTEST_SKIP() << "no flock program";
    ScratchDir dir;
    const std::string path = dir.file("lock");
    {
        auto held = FileLock::acquire(path);
        ASSERT_TRUE(held) << held.error().message();
        auto other = runProgramCapture("flock", {"-n", path, "true"});
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_NE(other->exitCode, 0);
    }
    auto other = runProgramCapture("flock", {"-n", path, "true"});
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->exitCode, 0);
}

TEST(FileLock, RefusesALinkAtTheLockPath) {
    ScratchDir dir;
    const std::string path = dir.file("lock");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
    auto lock = FileLock::acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message().rfind("open " + path + ": ", 0), 0u) << lock.error().message();
    EXPECT_FALSE(fileExists(dir.file("elsewhere")).value());
}

}  // namespace
}  // namespace orvak::sys
