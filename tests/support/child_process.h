#pragma once
// Running programs (above all the built orvak binary) from tests: in the background with their
// output collected, or once to completion, always within a time bound.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sys/spawn.h"
#include "sys/unique_fd.h"

namespace orvak::testing {

/// How a test starts a child.
struct ChildOptions {
    /// Working directory; empty means the test's own.
    std::string cwd;
    /// Environment variables set or replaced in the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
    /// Environment variables removed from the child's environment (applied before `env`).
    std::vector<std::string> unsetEnv;
    /// Text written to the child's standard input, which is then closed; without a value standard
    /// input is /dev/null.
    std::optional<std::string> stdinText;
};

/// Which output stream to look at.
enum class Stream { Stdout, Stderr };

/// A program running in the background, in a process group of its own, with SIGINT and SIGTERM
/// unblocked and at their default actions. A reader thread collects standard output and standard
/// error into buffers. Destruction kills the process group and reaps the child.
class ChildProcess {
public:
    /// Starts `program` (a path, or a name found through $PATH) with `args`.
    static Result<std::unique_ptr<ChildProcess>> start(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const ChildOptions& options = {});

    /// Only `start` can build one (the key is private).
    struct Key {
        explicit Key() = default;
    };
    ChildProcess(Key, sys::SpawnedProcess process, std::string input);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The child's process id.
    pid_t pid() const noexcept { return pid_; }

    /// Everything written to standard output so far.
    std::string readStdout() const;
    /// Everything written to standard error so far.
    std::string readStderr() const;

    /// Waits until `needle` has appeared on `stream`, at most `timeout`; whether it did. Returns
    /// false early once the stream is closed without it.
    bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                       Stream stream = Stream::Stdout);

    /// Sends `signal` to the child (not to its process group).
    void signal(int signal);

    /// Waits at most `timeout` for the child to end and for its output to be read to the end;
    /// the exit status, or nothing when it is still running.
    std::optional<sys::ExitStatus> wait(std::chrono::milliseconds timeout);

private:
    void readLoop();

    pid_t pid_;
    std::optional<sys::ExitStatus> status_;
    sys::UniqueFd stdinWrite_;
    sys::UniqueFd stdoutRead_;
    sys::UniqueFd stderrRead_;
    sys::Pipe wake_;  // written by the destructor to stop the reader
    std::string input_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool stdoutClosed_ = false;
    bool stderrClosed_ = false;
    std::thread reader_;
};

/// The outcome of runCommand.
struct CommandResult {
    /// The exit status; -1 when a signal ended the program (including the kill after a time-out).
    int exitCode = -1;
    std::string out;
    std::string err;
    /// Whether the time bound was reached and the program killed.
    bool timedOut = false;
};

/// Runs a program to completion, killing it (and its process group) when it outlives `timeout`.
/// A program that cannot be started gives exit code -1 with the reason in `err`.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace orvak::testing
