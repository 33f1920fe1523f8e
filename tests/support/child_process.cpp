/*
 * Runs a program with its output piped back, so a test can watch it and feed it text while it
 * runs. start launches the process and hands the pipe ends to the object, whose reader thread does
 * all reading and writing in one poll loop. That thread fills out_ and err_ under mutex_ and
 * notifies changed_, on which waitForOutput and wait sleep. status_ lies outside the mutex, so
 * wait, signal and destruction must not overlap. runCommand combines these steps for a single run.
 */
#include "support/child_process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvak::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const ChildOptions& options) {
    sys::SpawnOptions spawn;
    spawn.stdinMode = options.stdinText ? sys::InputMode::Pipe : sys::InputMode::Null;
    spawn.stdoutMode = sys::OutputMode::Pipe;
    spawn.stderrMode = sys::OutputMode::Pipe;
    spawn.workingDirectory = options.cwd;
    spawn.setEnv = options.env;
    spawn.unsetEnv = options.unsetEnv;
    // Makes the child's pid its group id as well, which lets kill(-pid) reach the processes it
    // starts.
    spawn.newProcessGroup = true;
    auto process = sys::spawnProcess(program, args, spawn);
    if (!process) return fail(process.error());
    return std::make_unique<ChildProcess>(Key{}, std::move(*process),
                                          options.stdinText.value_or(""));
}

ChildProcess::ChildProcess(Key, sys::SpawnedProcess process, std::string input)
    : pid_(process.pid),
      stdinWrite_(std::move(process.stdinWrite)),
      stdoutRead_(std::move(process.stdoutRead)),
      stderrRead_(std::move(process.stderrRead)),
      input_(std::move(input)) {
    auto wake = sys::makePipe();
    if (wake) wake_ = std::move(*wake);
    reader_ = std::thread([this] { readLoop(); });
}

ChildProcess::~ChildProcess() {
    // The whole group: the child and whatever it started.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        ::kill(pid_, SIGKILL);  // in case it left the group
        (void)sys::waitProcess(pid_);
    }
    // A process that left the group can still hold an output pipe open, so end of file may not
    // come; the byte makes poll return, and join can finish.
    if (wake_.write) {
        const char byte = 0;
        (void)!::write(wake_.write.get(), &byte, 1);
    }
    reader_.join();
}

void ChildProcess::readLoop() {
    // A child that exits without reading its input must not end the test process with SIGPIPE.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

    std::size_t written = 0;
    // With nothing to send, closing at once gives the child end of file. A descriptor that stays
    // blocking is given up too: a write stuck on a full pipe would also stop the reading of
    // output.
    if (stdinWrite_ && (input_.empty() || !sys::setNonBlocking(stdinWrite_.get())))
        stdinWrite_.reset();
    char buffer[64 * 1024];
    while (stdinWrite_ || stdoutRead_ || stderrRead_) {
        pollfd fds[4] = {
            {wake_.read.get(), POLLIN, 0},
            {stdinWrite_.get(), POLLOUT, 0},
            {stdoutRead_.get(), POLLIN, 0},
            {stderrRead_.get(), POLLIN, 0}};  // negative descriptors are skipped by poll
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            // A pipe may take only part of the text. If it takes 65536 of 100000 bytes, written
            // becomes 65536 and the next round offers the other 34464.
            const ssize_t n =
                ::write(stdinWrite_.get(), input_.data() + written, input_.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // EPIPE, from a child that closed its input, ends the writing here; so does the last
            // byte, and the close tells the child there is no more.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size())
                stdinWrite_.reset();
        }
        for (auto [index, fd, sink, closed] :
             {std::tuple{2, &stdoutRead_, &out_, &stdoutClosed_},
              std::tuple{3, &stderrRead_, &err_, &stderrClosed_}}) {
            if (fds[index].revents == 0) continue;
            const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            {
                std::lock_guard lock(mutex_);
                if (n > 0) {
                    sink->append(buffer, static_cast<std::size_t>(n));
                } else {
                    *closed = true;
                }
            }
            if (n <= 0) fd->reset();
            changed_.notify_all();
        }
    }
    {
        // Leaving the loop by break can skip end of file on an open stream, so both are marked
        // closed here, or waiters would sleep until their time-out.
        std::lock_guard lock(mutex_);
        stdoutClosed_ = true;
        stderrClosed_ = true;
    }
    changed_.notify_all();
}

std::string ChildProcess::readStdout() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::readStderr() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                 Stream stream) {
    std::unique_lock lock(mutex_);
    const std::string& text = stream == Stream::Stdout ? out_ : err_;
    const bool& closed = stream == Stream::Stdout ? stdoutClosed_ : stderrClosed_;
    changed_.wait_for(lock, timeout,
                      [&] { return closed || text.find(needle) != std::string::npos; });
    return text.find(needle) != std::string::npos;
}

void ChildProcess::signal(int signal) {
    // Once wait has reaped the child, the system may give its pid to another process.
    if (!status_) ::kill(pid_, signal);
}

std::optional<sys::ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        auto finished = sys::tryWaitProcess(pid_);
        if (finished && *finished) {
            status_ = **finished;
            break;
        }
        if (!finished || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the reader drain what the child wrote before it ended.
    std::unique_lock lock(mutex_);
    // Shares the deadline with the loop above: with 1000 ms and a child that ends after 400, about
    // 600 remain for the output. The status is returned even if a stream is still open then.
    changed_.wait_until(lock, deadline, [&] { return stdoutClosed_ && stderrClosed_; });
    return status_;
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options, std::chrono::milliseconds timeout) {
    CommandResult result;
    auto child = ChildProcess::start(program, args, options);
    if (!child) {
        result.err = child.error().message();
        return result;
    }
    auto status = (*child)->wait(timeout);
    if (!status) {
        result.timedOut = true;
        ::kill(-(*child)->pid(), SIGKILL);
        status = (*child)->wait(std::chrono::seconds(30));
    }
    result.exitCode = status ? status->code : -1;
    result.out = (*child)->readStdout();
    result.err = (*child)->readStderr();
    return result;
}

}  // namespace orvak::testing
