// Task logs through a stand-in kubectl and the real zstd.

#include "forgejo/task_logs.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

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
    // The order matters: zstd is looked up through the shell while the machine's own PATH still
    // applies, and PATH is replaced last. The newline printed by command -v has to go, or the link
    // would point to a name that does not exist.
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
        // Runs zstd by its full path, so this works even after a test has taken it off PATH. The
        // -f lets a second call in the same test overwrite log.txt.zst.
        const auto made = testing::runCommand(zstdPath_, {"-q", "-f", plain, "-o", plain + ".zst"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return plain + ".zst";
    }

    std::string recordedArgs() const { return bin_.readFile("kubectl-args"); }

    // The log of `taskId` as the pieces given to the sink add up, and how the stream ended.
    struct Streamed {
        Result<void> result;
        std::string text;
        std::size_t largestPiece = 0;
    };
    // The sink accepts every piece, so a failed result comes from the streaming itself, and text
    // then holds what arrived before the failure.
    static Streamed streamed(std::int64_t taskId) {
        Streamed got;
        got.result = streamTaskLog(kStore, "dorvel/orvak", taskId, [&got](std::string_view piece) {
            got.text.append(piece);
            got.largestPiece = std::max(got.largestPiece, piece.size());
            return ok();
        });
        return got;
    }

    // Members are destroyed in reverse order, so env_ goes before the directories that its PATH
    // names.
    testing::TempDir bin_;
    testing::TempDir tools_;
    testing::TempDir data_;
    testing::ScopedEnv env_;
    std::string zstdPath_;
};

TEST_F(TaskLogsTest, DecompressesWhatKubectlStreams) {
    const std::string log = "line 1\n\xe2\x9c\x93 step passed\nno newline at the end";
    testing::writeFakeKubectl(bin_, compressed(log));
    const auto got = streamed(1326);
    ASSERT_TRUE(got.result) << got.result.error().message();
    EXPECT_EQ(got.text, log);
    // The directory is the task id modulo 256 as two hex digits: 1326 = 5 * 256 + 46, and 46 is
    // 2e. Task 5 in the next test gives 05.
    EXPECT_EQ(recordedArgs(),
              "exec\n-n\ndev\ndeployment/forgejo\n-c\nforgejo\n--\ncat\n"
              "/data/gitea/actions_log/dorvel/orvak/2e/1326.log.zst\n");
}

TEST_F(TaskLogsTest, FailuresNameTheProgramAndItsMessage) {
    const std::string path = "/data/gitea/actions_log/dorvel/orvak/05/5.log.zst";

    // kubectl missing from $PATH.
    auto missing = streamed(5).result;
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message(),
        "kubectl exec cat " + path + ": exec: \"kubectl\": executable file not found in $PATH");

    // kubectl exits non-zero.
    testing::writeFakeKubectl(bin_, "", "cat: " + path + ": No such file or directory", 1);
    auto refused = streamed(5).result;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "kubectl exec cat " + path + ": exit status 1: cat: " +
                                             path + ": No such file or directory");

    // A stream that is not zstd, and one cut short: what came before the fault is given, then
    // the failure.
    testing::writeFakeKubectl(bin_, data_.writeFile("junk", "this is not zstd"));
    auto corrupt = streamed(5).result;
    ASSERT_FALSE(corrupt);
    // Comparing only the start leaves the rest of the message to zstd's own wording.
    EXPECT_EQ(corrupt.error().message().rfind("zstd decompress: exit status 1: ", 0), 0u)
        << corrupt.error().message();

    // compressed() returns a full path while readFile takes a name inside data_, so the directory
    // and its slash are cut off.
    std::string whole = data_.readFile(
        compressed(std::string(200000, 'x').append("tail")).substr(data_.path().size() + 1));
    testing::writeFakeKubectl(bin_, data_.writeFile("cut.zst", whole.substr(0, whole.size() - 4)));
    auto truncated = streamed(5);
    ASSERT_FALSE(truncated.result);
    EXPECT_EQ(truncated.result.error().message().rfind("zstd decompress: exit status 1: ", 0), 0u)
        << truncated.result.error().message();
    // Nothing but x may have arrived, since the letters of "tail" would be found here. An empty
    // text passes too, so the check does not depend on how much zstd gave out before it failed.
    EXPECT_EQ(truncated.text.find_first_not_of('x'), std::string::npos);

    // zstd missing from $PATH.
    env_.set("PATH", bin_.path());
    testing::writeFakeKubectl(bin_, compressed("ok"));
    auto noZstd = streamed(5).result;
    ASSERT_FALSE(noZstd);
    EXPECT_EQ(noZstd.error().message(),
              "zstd decompress: exec: \"zstd\": executable file not found in $PATH");
}

TEST_F(TaskLogsTest, ALargeLogArrivesInBoundedPiecesAndASinkFailureStopsIt) {
    std::string log;
    // Numbered lines make a lost, repeated or swapped piece visible, which identical lines could
    // hide.
    for (int i = 0; log.size() < 3'000'000; ++i) log += "line " + std::to_string(i) + "\n";
    testing::writeFakeKubectl(bin_, compressed(log));
    const auto whole = streamed(7);
    ASSERT_TRUE(whole.result) << whole.result.error().message();
    EXPECT_EQ(whole.text, log);
    // At 64 KiB a piece, this log of about 3 MB needs at least 46 of them.
    EXPECT_LE(whole.largestPiece, 64u * 1024);

    std::size_t given = 0;
    const auto stopped = streamTaskLog(kStore, "dorvel/orvak", 7, [&given](std::string_view piece) {
        given += piece.size();
        // Succeeds at first and fails once more than 100,000 bytes have come. With pieces of at
        // most 65,536 bytes, that is the second call at the earliest, so the stop happens midway.
        return given > 100'000 ? Result<void>(fail("writing the log: disk full")) : ok();
    });
    ASSERT_FALSE(stopped);
    // The sink's own message comes back without a prefix, not hidden behind a kubectl or zstd
    // failure.
    EXPECT_EQ(stopped.error().message(), "writing the log: disk full");
    EXPECT_LT(given, log.size());
}

}  // namespace
}  // namespace orvak::forgejo
