/*
 * Starts a program with both output streams joined into one pipe and gathers what it writes on a
 * reader thread. That thread hands each chunk to the line splitter, which fills the list the
 * lookups copy from. One mutex guards the lines, the unfinished line, the end-of-output flag and
 * the exit status. A second pipe lets the destructor stop the reader before joining it.
 */
#include "demo/demo_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvak::demo {

Result<std::unique_ptr<DemoProcess>> DemoProcess::start(
    std::string label, const std::string& program, const std::vector<std::string>& args,
    const std::string& workingDirectory,
    const std::vector<std::pair<std::string, std::string>>& setEnv,
    const std::vector<std::string>& unsetEnv) {
    auto wake = sys::makePipe();
    if (!wake) return fail(wake.error());
    sys::SpawnOptions options;
    options.stdoutMode = sys::OutputMode::Pipe;
    options.stderrMode = sys::OutputMode::Stdout;
    options.workingDirectory = workingDirectory;
    options.setEnv = setEnv;
    options.unsetEnv = unsetEnv;
    auto process = sys::spawnProcess(program, args, options);
    if (!process) return fail(process.error().wrap("starting {}: {}", label));
    return std::make_unique<DemoProcess>(std::move(label), std::move(*process), std::move(*wake));
}

DemoProcess::DemoProcess(std::string label, sys::SpawnedProcess process, sys::Pipe wake)
    : label_(std::move(label)),
      pid_(process.pid),
      output_(std::move(process.stdoutRead)),
      wake_(std::move(wake)) {
    reader_ = std::thread([this] { readLoop(); });
}

DemoProcess::~DemoProcess() {
    bool reaped = false;
    {
        std::lock_guard lock(mu_);
        reaped = status_.has_value();
    }
    // Once exitStatus() has reaped the program, its pid may belong to another process, so it must
    // not be signalled again.
    if (!reaped) {
        ::kill(pid_, SIGKILL);
        (void)sys::waitProcess(pid_);
    }
    // A descendant of the program may still hold the output pipe open, so end of output cannot be
    // relied on to release the join.
    const char byte = 0;
    (void)!::write(wake_.write.get(), &byte, 1);
    reader_.join();
}

void DemoProcess::readLoop() {
    char buffer[16 * 1024];
    while (true) {
        pollfd fds[2] = {{wake_.read.get(), POLLIN, 0}, {output_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        // A hang-up without data also sets revents, so the read below runs, returns 0 and ends the
        // loop.
        if (fds[1].revents == 0) continue;
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        takeOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    std::lock_guard lock(mu_);
    if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
    outputClosed_ = true;
}

// The unfinished line survives between chunks: "ab\ncd" followed by "e\n" yields "ab" and "cde".
void DemoProcess::takeOutput(std::string_view chunk) {
    std::lock_guard lock(mu_);
    for (const char c : chunk) {
        if (c == '\n') {
            lines_.push_back(std::exchange(partial_, {}));
        } else {
            partial_ += c;
        }
    }
}

std::vector<std::string> DemoProcess::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::optional<std::string> DemoProcess::findLine(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
}

void DemoProcess::terminate() {
    // Holding the lock keeps exitStatus() from reaping the pid between the check and the signal.
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, SIGTERM);
}

std::optional<sys::ExitStatus> DemoProcess::exitStatus() {
    std::lock_guard lock(mu_);
    if (!status_) {
        auto finished = sys::tryWaitProcess(pid_);
        if (finished && *finished) status_ = **finished;
    }
    // A status obtained before the output ends stays in status_, so a later call returns it
    // without waiting on the pid again.
    if (!status_ || !outputClosed_) return std::nullopt;
    return status_;
}

}  // namespace orvak::demo
