/*
 * Runs real programs through the process functions and compares output, exit status and error
 * texts, so git, zstd and the usual shell tools must be in PATH. runProgram turns a nonzero exit
 * or a fatal signal into an error, while runProgramCapture returns it as a result, which checkExit
 * converts to the same error. A program that cannot be started is an error even for
 * runProgramCapture. Input sizes of several megabytes are deliberate: they exceed what a pipe
 * holds, so feeding and draining must overlap.
 */
#include "sys/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "sys/spawn.h"

namespace orvak::sys {
namespace {

using test::ScratchDir;

// Text that compresses, but not trivially: words picked by a linear congruential generator.
std::string sampleData(std::size_t size) {
    // The fixed seed gives the same bytes on every run. The first step yields state 87628868:
    // (state >> 16) % 6 is 5 and (state >> 8) % 26 is 10, so the data begins with "zeta", a tab
    // and "k".
    static const char* const words[] = {"alpha ", "beta ",    "gamma\n",
                                        "delta ", "epsilon ", "zeta\t"};
    std::string data;
    // The last round overshoots by at most 8 bytes (the longest word has 8 characters, plus one
    // letter), so 16 spare bytes avoid a reallocation.
    data.reserve(size + 16);
    std::uint32_t state = 12345;
    while (data.size() < size) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        data += words[(state >> 16) % 6];
        data += static_cast<char>('a' + (state >> 8) % 26);
    }
    // Cuts the overshoot, possibly in the middle of a word, to return exactly the size asked for.
    data.resize(size);
    return data;
}

TEST(RunProgram, RunsGitFromPath) {
    auto result = runProgram("git", {"--version"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitCode, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(result->out.rfind("git version ", 0), 0u) << result->out;
}

TEST(RunProgram, RunsInTheWorkingDirectory) {
    ScratchDir dir;
    ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stderrMode = ProcessOptions::Stderr::Capture;
    auto init = runProgram("git", {"init", "-q"}, options);
    ASSERT_TRUE(init) << init.error().message();
    struct stat info {};
    EXPECT_EQ(::stat(dir.file(".git").c_str(), &info), 0);

    auto top = runProgram("git", {"rev-parse", "--show-toplevel"}, options);
    ASSERT_TRUE(top) << top.error().message();
    // git prints the path with symbolic links resolved, and the temporary directory may lie behind
    // one, so the expected path is resolved too. realpath allocates the result, which must be
    // freed.
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(top->out, std::string(real) + "\n");
    ::free(real);
}

TEST(RunProgram, ZstdRoundTripThroughStandardInput) {
    const std::string original = sampleData(10 * 1024 * 1024);
    ProcessOptions compress;
    compress.input = original;
    compress.stderrMode = ProcessOptions::Stderr::Capture;
    auto packed = runProgram("zstd", {"-q", "-c", "-"}, compress);
    ASSERT_TRUE(packed) << packed.error().message();
    ASSERT_FALSE(packed->out.empty());
    EXPECT_LT(packed->out.size(), original.size());

    ProcessOptions decompress;
    decompress.input = packed->out;
    decompress.stderrMode = ProcessOptions::Stderr::Capture;
    auto unpacked = runProgram("zstd", {"-d", "--stdout", "-"}, decompress);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    // Compared as a bool so that a mismatch prints the two sizes instead of megabytes of text.
    EXPECT_TRUE(unpacked->out == original)
        << "sizes " << unpacked->out.size() << " vs " << original.size();
}

TEST(RunProgram, LargeInputAndOutputAtOnceDoNotDeadlock) {
    // cat writes while it still has input to read: both pipes fill up unless fed and drained
    // together.
    const std::string data = sampleData(8 * 1024 * 1024);
    ProcessOptions options;
    options.input = data;
    options.stderrMode = ProcessOptions::Stderr::Capture;
    // The second cat reads /dev/null and adds nothing; head then writes 3000000 bytes to standard
    // error. That is more than a pipe holds, so the error stream must be drained as well or the
    // child would block.
    auto result =
        runProgram("sh", {"-c", "cat; cat >&2 </dev/null; head -c 3000000 /dev/zero >&2"}, options);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->out == data);
    EXPECT_EQ(result->err.size(), 3000000u);
}

TEST(RunProgram, ProgramThatIgnoresItsInputStillSucceeds) {
    ProcessOptions options;
    // true exits without reading, and 4 MiB cannot fit in the pipe, so the writer is bound to meet
    // a closed read end. That broken pipe must neither fail the run nor kill this process with
    // SIGPIPE.
    options.input = sampleData(4 * 1024 * 1024);
    auto result = runProgram("true", {}, options);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitCode, 0);
}

TEST(RunProgram, StandardInputIsEmptyWithoutInput) {
    auto result = runProgram("wc", {"-c"});
    ASSERT_TRUE(result) << result.error().message();
    // Parsed as a number because some versions of wc pad the count with spaces.
    EXPECT_EQ(std::stoi(result->out), 0);
}

TEST(RunProgram, StandardErrorModes) {
    struct Case {
        ProcessOptions::Stderr mode;
        std::string out;
        std::string err;
    };
    // With Inherit, "b" goes to the test's own standard error and is not collected. Merging must
    // keep the order of writing, a, b, c, which two separately read pipes could not guarantee.
    const Case cases[] = {
        {ProcessOptions::Stderr::Inherit, "a\nc\n", ""},
        {ProcessOptions::Stderr::Capture, "a\nc\n", "b\n"},
        {ProcessOptions::Stderr::MergeIntoStdout, "a\nb\nc\n", ""},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.stderrMode = c.mode;
        auto result = runProgram("sh", {"-c", "echo a; echo b >&2; echo c"}, options);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->out, c.out) << static_cast<int>(c.mode);
        EXPECT_EQ(result->err, c.err) << static_cast<int>(c.mode);
    }
}

TEST(RunProgram, ExitStatusAndSignalTexts) {
    struct Case {
        std::string script;
        std::string message;
        int exitCode;
        int signal;
    };
    // $$ is the shell's own process id, so the last two scripts kill the shell itself. A signal
    // death has exit code -1, and a normal exit has signal 0.
    const Case cases[] = {
        {"echo partial; exit 3", "exit status 3", 3, 0},
        {"echo partial; exit 255", "exit status 255", 255, 0},
        {"echo partial; kill -KILL $$", "signal: killed", -1, SIGKILL},
        {"echo partial; kill -TERM $$", "signal: terminated", -1, SIGTERM},
    };
    for (const auto& c : cases) {
        auto failed = runProgram("sh", {"-c", c.script});
        ASSERT_FALSE(failed) << c.script;
        EXPECT_EQ(failed.error().message(), c.message);

        // The same script is run again: the captured result keeps the output written before the
        // failure, and checkExit must give the same text as runProgram did.
        auto captured = runProgramCapture("sh", {"-c", c.script});
        ASSERT_TRUE(captured) << captured.error().message();
        EXPECT_EQ(captured->exitCode, c.exitCode);
        EXPECT_EQ(captured->signal, c.signal);
        EXPECT_EQ(captured->out, "partial\n");
        auto checked = checkExit(*captured);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(RunProgram, ChildGetsTerminationSignalsUnblocked) {
    // The program blocks SIGINT/SIGTERM in every thread; its children must not inherit that.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A signal mask survives fork and exec. If the child kept this one, its SIGTERM would stay
    // pending and "survived" would be printed.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    auto result = runProgramCapture("sh", {"-c", "kill -TERM $$; echo survived"});
    // Restored before the assertions, since a failing ASSERT returns at once and would leave
    // SIGTERM blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->signal, SIGTERM);
    EXPECT_EQ(result->out, "");
}

TEST(RunProgram, StartFailuresReadLikeGo) {
    ScratchDir dir;
    const std::string notExecutable = dir.file("script");
    {
        // fopen creates files without execute permission, which is what the last check of this
        // test needs.
        FILE* file = std::fopen(notExecutable.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("#!/bin/sh\n", file);
        std::fclose(file);
    }
    ProcessOptions inMissingDir;
    inMissingDir.workingDirectory = dir.file("missing");

    struct Case {
        std::string program;
        ProcessOptions options;
        std::string message;
    };
    // A bare name is searched in $PATH and fails there; a name with a slash is executed directly
    // and fails with the system's error. The middle row names a program that exists, so the
    // message must blame the directory.
    const Case cases[] = {
        {"orvak-no-such-program",
         {},
         "exec: \"orvak-no-such-program\": executable file not found in $PATH"},
        {"true", inMissingDir, "chdir " + dir.file("missing") + ": no such file or directory"},
        {dir.file("absent"), {}, "fork/exec " + dir.file("absent") + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        auto result = runProgramCapture(c.program, {}, c.options);
        ASSERT_FALSE(result) << c.program;
        EXPECT_EQ(result.error().message(), c.message);
    }
    if (::geteuid() != 0) {  // root may execute anything
        auto result = runProgramCapture(notExecutable, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "fork/exec " + notExecutable + ": permission denied");
    }
}

TEST(RunProgram, ExtraEnvironmentAddsAndReplaces) {
    ProcessOptions options;
    // The value holds a space and a second "=", so it must arrive unsplit. HOME is normally set
    // already: the count of 1 shows that it was replaced, while an appended duplicate could give
    // 2.
    options.extraEnv = {{"ORVAK_SYS_TEST_VALUE", "a b=c"}, {"HOME", "/nowhere"}};
    auto result = runProgram(
        "sh", {"-c", "printf '%s|%s|' \"$ORVAK_SYS_TEST_VALUE\" \"$HOME\"; env | grep -c '^HOME='"},
        options);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->out, "a b=c|/nowhere|1\n");
}

TEST(SpawnProcess, PipesDoNotLeakIntoChildren) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe) << pipe.error().message();
    SpawnOptions options;
    options.stdoutMode = OutputMode::Null;
    auto child = spawnProcess("sleep", {"30"}, options);
    ASSERT_TRUE(child) << child.error().message();
    // This process must give up its own write end first, or the read end would never reach end of
    // file.
    pipe->write.reset();
    // Were the write end inherited by the sleeping child, no end of file could be seen.
    pollfd fd{pipe->read.get(), POLLIN, 0};
    // The wait of 10 seconds is shorter than the child's sleep of 30, so a leaked write end shows
    // as a timeout, with n at -1, and not as a late end of file.
    const int ready = ::poll(&fd, 1, 10000);
    char byte = 0;
    const ssize_t n = ready == 1 ? ::read(pipe->read.get(), &byte, 1) : -1;
    ::kill(child->pid, SIGKILL);
    // Reaps the killed child before the checks, so that a failure leaves no zombie behind.
    auto status = waitProcess(child->pid);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: killed");
}

TEST(LookPath, FindsProgramsAndPassesPathsThrough) {
    auto sh = lookPath("sh");
    ASSERT_TRUE(sh) << sh.error().message();
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
    // A name with a slash comes back unchanged, with no search and no need for the file to exist.
    EXPECT_EQ(lookPath("./relative/tool").value(), "./relative/tool");
}

}  // namespace
}  // namespace orvak::sys
