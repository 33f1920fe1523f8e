#pragma once
// Running a program to completion with its output collected in memory.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvak::sys {

/// How runProgram starts a program.
struct ProcessOptions {
    /// Bytes fed to standard input; without a value standard input is empty (/dev/null).
    std::optional<std::string> input;
    /// Standard error: the program's own (Inherit), collected in ProcessResult::err (Capture), or
    /// collected into ProcessResult::out interleaved with standard output in write order
    /// (MergeIntoStdout; with Stdout::Inherit both then go to the program's own standard output).
    enum class Stderr { Inherit, Capture, MergeIntoStdout } stderrMode = Stderr::Inherit;
    /// Standard output: collected in ProcessResult::out (Capture) or the program's own (Inherit).
    enum class Stdout { Capture, Inherit } stdoutMode = Stdout::Capture;
    /// Directory the program starts in; empty means the current one.
    std::string workingDirectory;
    /// Environment variables added to (or replacing those of) the current environment.
    std::vector<std::pair<std::string, std::string>> extraEnv;
};

/// The outcome of a finished program.
struct ProcessResult {
    /// Exit status; -1 when the program was ended by a signal.
    int exitCode = 0;
    /// Collected standard output (and standard error with MergeIntoStdout).
    std::string out;
    /// Collected standard error (Stderr::Capture only).
    std::string err;
    /// The signal that ended the program, 0 when it exited.
    int signal = 0;
    /// Whether the signal left a core dump.
    bool coreDumped = false;
};

/// Runs `program` (found through $PATH unless it contains '/') with `args` and waits for it.
/// Returns the result whatever the exit status; fails only when the program cannot be started or
/// its pipes fail (e.g. `exec: "zstd": executable file not found in $PATH`). Use this when the
/// output is needed after a failure, together with checkExit.
Result<ProcessResult> runProgramCapture(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

/// Success when the program exited with status 0; otherwise the error Go's exec package gives:
/// "exit status N", or "signal: killed" style when a signal ended it.
Result<void> checkExit(const ProcessResult& result);

/// runProgramCapture followed by checkExit: a non-zero exit is an error worded "exit status N" and
/// the output is dropped. Callers that need the output of a failed run use the two steps instead.
Result<ProcessResult> runProgram(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

}  // namespace orvak::sys
