#include "support/child_process.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace orvak::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, CollectsBothStreamsAndTheExitCode) {
    auto result = runCommand("sh", {"-c", "echo out; echo err >&2; exit 4"}, {}, 30s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
}

TEST(RunCommand, KillsAProgramThatOutlivesItsBound) {
    auto result = runCommand("sh", {"-c", "echo started; sleep 60"}, {}, 500ms);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.out, "started\n");
}

TEST(RunCommand, AppliesDirectoryEnvironmentAndInput) {
    sys::test::ScratchDir dir;
    ::setenv("ORVAK_CHILD_TEST_REMOVED", "present", 1);
    ChildOptions options;
    options.cwd = dir.path();
    options.env = {{"ORVAK_CHILD_TEST_SET", "set value"}};
    options.unsetEnv = {"ORVAK_CHILD_TEST_REMOVED"};
    options.stdinText = "from stdin\n";
    auto result = runCommand("sh",
                             {"-c",
                              "pwd -P; printf '%s|%s|' \"$ORVAK_CHILD_TEST_SET\" "
                              "\"${ORVAK_CHILD_TEST_REMOVED-unset}\"; cat"},
                             options, 30s);
    ::unsetenv("ORVAK_CHILD_TEST_REMOVED");
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(result.out, std::string(real) + "\nset value|unset|from stdin\n");
    ::free(real);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(RunCommand, ReportsAProgramThatCannotStart) {
    auto result = runCommand("orvak-no-such-program", {}, {}, 30s);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.err, "exec: \"orvak-no-such-program\": executable file not found in $PATH");
}

TEST(ChildProcess, WaitsForOutputAndStopsOnSigterm) {
    // The test process may block SIGTERM (as the program does); the child must still get it.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    ChildOptions options;
    options.stdinText = "hello\n";
    auto child = ChildProcess::start(
        "sh", {"-c", "read line; echo got:$line; echo warn >&2; exec sleep 60"}, options);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(child) << child.error().message();

    EXPECT_TRUE((*child)->waitForOutput("got:hello", 30s));
    EXPECT_TRUE((*child)->waitForOutput("warn", 30s, Stream::Stderr));
    EXPECT_FALSE((*child)->waitForOutput("never", 50ms));
    EXPECT_FALSE((*child)->wait(50ms).has_value());

    (*child)->signal(SIGTERM);
    auto status = (*child)->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ((*child)->readStdout(), "got:hello\n");
    EXPECT_EQ((*child)->readStderr(), "warn\n");
}

TEST(ChildProcess, DestructionKillsARunningChild) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::start("sleep", {"60"});
        ASSERT_TRUE(child) << child.error().message();
        pid = (*child)->pid();
    }
    // Reaped: the id no longer names a process of ours.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace orvak::testing
