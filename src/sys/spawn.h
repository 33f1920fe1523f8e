#pragma once
// Starting programs without fork: posix_spawn with pipes for the standard streams, the child's
// signal mask cleared and SIGINT/SIGTERM/SIGPIPE/SIGHUP/SIGQUIT reset to their default actions
// (the parent may block or ignore them). Higher-level helpers live in process.h.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sys/unique_fd.h"

namespace orvak::sys {

/// Where a child's standard input comes from.
enum class InputMode {
    Null,        ///< /dev/null: reads see end of file at once
    Pipe,        ///< a pipe whose write end the caller gets in SpawnedProcess::stdinWrite
    Descriptor,  ///< SpawnOptions::stdinFd, e.g. the read end of another child's output
};

/// Where a child's standard output or standard error goes.
enum class OutputMode {
    Inherit,  ///< the parent's own descriptor
    Pipe,     ///< a pipe whose read end the caller gets
    Null,     ///< /dev/null
    Stdout,   ///< (standard error only) the same descriptor as standard output, so both arrive in
              ///< write order
};

/// How to start a program.
struct SpawnOptions {
    /// Standard input: empty by default.
    InputMode stdinMode = InputMode::Null;
    /// With InputMode::Descriptor: the descriptor the child reads (the caller keeps and closes it).
    int stdinFd = -1;
    /// Standard output: a pipe by default (OutputMode::Stdout means Inherit here).
    OutputMode stdoutMode = OutputMode::Pipe;
    /// Standard error: the parent's by default.
    OutputMode stderrMode = OutputMode::Inherit;
    /// Directory the child starts in; empty means the parent's.
    std::string workingDirectory;
    /// Variables set (or replaced) in the child's environment, applied after `unsetEnv`.
    std::vector<std::pair<std::string, std::string>> setEnv;
    /// Variables removed from the child's environment.
    std::vector<std::string> unsetEnv;
    /// Starts the child as the leader of a new process group (so that it and its own children can
    /// be signalled together with kill(-pid, ...)).
    bool newProcessGroup = false;
};

/// A started child and the parent's ends of its pipes (empty where no pipe was asked for).
struct SpawnedProcess {
    /// The child's process id.
    pid_t pid = -1;
    /// Write end of the child's standard input (InputMode::Pipe).
    UniqueFd stdinWrite;
    /// Read end of the child's standard output (OutputMode::Pipe).
    UniqueFd stdoutRead;
    /// Read end of the child's standard error (OutputMode::Pipe).
    UniqueFd stderrRead;
};

/// How a child ended.
struct ExitStatus {
    /// The exit code, or -1 when the child was ended by a signal.
    int code = 0;
    /// The signal that ended the child, 0 when it exited.
    int signal = 0;
    /// Whether the signal left a core dump.
    bool coreDumped = false;

    /// Whether the child exited with status 0.
    bool success() const noexcept { return signal == 0 && code == 0; }
    /// Go's wording: "exit status 2", "signal: killed", "signal: aborted (core dumped)".
    std::string text() const;
};

/// Finds a program the way a shell does: a name containing '/' is used as given, otherwise each
/// directory of $PATH is tried. Errors: `exec: "zstd": executable file not found in $PATH`; a
/// program found only through a relative $PATH entry is refused ("cannot run executable found
/// relative to current directory").
Result<std::string> lookPath(const std::string& program);

/// Starts `program` (looked up with lookPath) with `args` (without the program name). Errors read
/// like Go's: the lookPath error, "chdir DIR: no such file or directory", "fork/exec PATH:
/// permission denied". The caller must reap the child with waitProcess.
Result<SpawnedProcess> spawnProcess(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options = {});

/// Waits for the child to end and reaps it (retrying on EINTR).
Result<ExitStatus> waitProcess(pid_t pid);

/// Reaps the child if it has ended; an empty optional while it still runs.
Result<std::optional<ExitStatus>> tryWaitProcess(pid_t pid);

/// Decodes a status as returned by waitpid.
ExitStatus decodeWaitStatus(int status);

}  // namespace orvak::sys
