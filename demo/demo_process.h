#pragma once
// A program the demo runs in the background, with its output collected line by line.

#include <sys/types.h>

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

namespace orvak::demo {

/// A started program; standard output and standard error arrive interleaved, in write order, as
/// lines. It stays in the demo's process group, so that a signal to the group (Ctrl-C, a closed
/// terminal, a supervisor's kill) reaches it too; destruction kills and reaps it, so that it does
/// not outlive the demo on any other exit path either.
class DemoProcess {
public:
    /// Starts `program` with `args` in `workingDirectory`, its environment changed by `setEnv`
    /// and `unsetEnv`. `label` names it in the transcript.
    static Result<std::unique_ptr<DemoProcess>> start(
        std::string label, const std::string& program, const std::vector<std::string>& args,
        const std::string& workingDirectory,
        const std::vector<std::pair<std::string, std::string>>& setEnv,
        const std::vector<std::string>& unsetEnv);

    DemoProcess(std::string label, sys::SpawnedProcess process, sys::Pipe wake);
    ~DemoProcess();
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    /// The name shown in the transcript.
    const std::string& label() const noexcept { return label_; }

    /// The complete lines written so far (a last line without newline counts once output ends).
    std::vector<std::string> lines() const;
    /// The first line containing `needle`, if one was written.
    std::optional<std::string> findLine(std::string_view needle) const;

    /// Sends SIGTERM to the program (not to its group: it ends its own work).
    void terminate();

    /// The exit status once the program has ended and its output has been read to the end;
    /// nothing while it runs. Never blocks.
    std::optional<sys::ExitStatus> exitStatus();

private:
    void readLoop();
    void takeOutput(std::string_view chunk);

    const std::string label_;
    const pid_t pid_;
    sys::UniqueFd output_;
    sys::Pipe wake_;  // written by the destructor to stop the reader

    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool outputClosed_ = false;
    std::optional<sys::ExitStatus> status_;
    std::thread reader_;
};

}  // namespace orvak::demo
