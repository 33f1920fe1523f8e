// Task logs through a stand-in kubectl and the real zstd.

#include "forgejo/task_logs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_forgejo_api.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::forgejo {
namespace {

const LogStore kStore{"dev", "forgejo", "forgejo", "/data/gitea/actions_log"};

class TaskLogsTest : public ::testing::Test {
protected:
    TaskLogsTest() {
        zstdPath_ = testing::runCommand("/bin/sh", {"-c", "command -v zstd"}).out;
        while (!zstdPath_.empty() && zstdPath_.back() == '\n') zstdPath_.pop_back();
        // Only the stand-in kubectl and zstd are on the search path, never a real kubectl.
        std::filesystem::create_symlink(zstdPath_, tools_.file("zstd"));
        env_.set("PATH", bin_.path() + ":" + tools_.path());
    }

    // A zstd file holding `text`, made by the real zstd.
    std::string compressed(const std::string& text) {
        const std::string plain = data_.writeFile("log.txt", text);
        const auto made = testing::runCommand(zstdPath_, {"-q", "-f", plain, "-o", plain + ".zst"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return plain + ".zst";
    }

    std::string recordedArgs() const { return bin_.readFile("kubectl-args"); }

    testing::TempDir bin_;
    testing::TempDir tools_;
    testing::TempDir data_;
    testing::ScopedEnv env_;
    std::string zstdPath_;
};

TEST_F(TaskLogsTest, DecompressesWhatKubectlStreams) {
    const std::string log = "line 1\n\xe2\x9c\x93 step passed\nno newline at the end";
    testing::writeFakeKubectl(bin_, compressed(log));
    const auto text = fetchTaskLogs(kStore, "dorvel/orvak", 1326);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, log);
    EXPECT_EQ(recordedArgs(),
              "exec\n-n\ndev\ndeployment/forgejo\n-c\nforgejo\n--\ncat\n"
              "/data/gitea/actions_log/dorvel/orvak/2e/1326.log.zst\n");
}

TEST_F(TaskLogsTest, FailuresNameTheProgramAndItsMessage) {
    const std::string path = "/data/gitea/actions_log/dorvel/orvak/05/5.log.zst";

    // kubectl missing from $PATH.
    auto missing = fetchTaskLogs(kStore, "dorvel/orvak", 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message(),
        "kubectl exec cat " + path + ": exec: \"kubectl\": executable file not found in $PATH");

    // kubectl exits non-zero.
    testing::writeFakeKubectl(bin_, "", "cat: " + path + ": No such file or directory", 1);
    auto refused = fetchTaskLogs(kStore, "dorvel/orvak", 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "kubectl exec cat " + path + ": exit status 1: cat: " +
                                             path + ": No such file or directory");

    // A stream that is not zstd, and one cut short: nothing partial comes back.
    testing::writeFakeKubectl(bin_, data_.writeFile("junk", "this is not zstd"));
    auto corrupt = fetchTaskLogs(kStore, "dorvel/orvak", 5);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message().rfind("zstd decompress: exit status 1: ", 0), 0u)
        << corrupt.error().message();

    std::string whole = data_.readFile(
        compressed(std::string(200000, 'x').append("tail")).substr(data_.path().size() + 1));
    testing::writeFakeKubectl(bin_, data_.writeFile("cut.zst", whole.substr(0, whole.size() - 4)));
    auto truncated = fetchTaskLogs(kStore, "dorvel/orvak", 5);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message().rfind("zstd decompress: exit status 1: ", 0), 0u)
        << truncated.error().message();

    // zstd missing from $PATH.
    env_.set("PATH", bin_.path());
    testing::writeFakeKubectl(bin_, compressed("ok"));
    auto noZstd = fetchTaskLogs(kStore, "dorvel/orvak", 5);
    ASSERT_FALSE(noZstd);
    EXPECT_EQ(noZstd.error().message(),
              "zstd decompress: exec: \"zstd\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orvak::forgejo
