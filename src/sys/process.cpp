/*
 * Runs a child program, feeds it optional input and gathers its output and exit status. One poll
 * loop serves the child's pipes together, so neither side can stall the other by filling a pipe
 * that nobody empties. The child is spawned first, then the pipes are served until they are
 * closed, and only then is the child waited for. A failure in between kills and reaps it. Turning
 * a bad exit status into an error is a separate step, so callers can keep the output of a failed
 * run.
 */
#include "sys/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

#include "sys/os_error.h"
#include "sys/spawn.h"

namespace orvak::sys {
namespace {

// Blocks SIGPIPE in this thread while the child's standard input is written, so that a child that
// exits without reading makes write fail with EPIPE instead of ending this process. A SIGPIPE
// raised by those writes is taken off the thread's pending set before the old mask returns.
class SigpipeGuard {
public:
    // The old mask is saved rather than assumed, so a caller that already had SIGPIPE blocked gets
    // it back blocked.
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SigpipeGuard() {
        if (raised_) {
            sigset_t pending;
            sigemptyset(&pending);
            // Asked first because sigwait has no timeout and would block for good with nothing
            // pending.
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
#if defined(__APPLE__)
                int taken = 0;
                sigwait(&set, &taken);
#else
                // A zero timeout makes this a poll: it takes the signal or returns at once.
                const timespec immediately{0, 0};
                sigtimedwait(&set, nullptr, &immediately);
#endif
            }
        }
        // Comes last: unblocking with a SIGPIPE still pending would deliver it here, and its
        // default action ends the process.
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    /// Notes that a write failed with EPIPE (so a SIGPIPE may be pending).
    void raised() { raised_ = true; }

private:
    sigset_t previous_{};
    // Stays false without an EPIPE, and the destructor then leaves a pending SIGPIPE from
    // elsewhere alone.
    bool raised_ = false;
};

// Kills and reaps a child unless released; used when collecting its output fails half-way.
class ChildReaper {
public:
    explicit ChildReaper(pid_t pid) : pid_(pid) {}
    ~ChildReaper() {
        // The sign test matters: after release pid_ is -1, and kill(-1, ...) would signal every
        // process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)waitProcess(pid_);
        }
    }
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    void release() { pid_ = -1; }

private:
    pid_t pid_;
};

// Upper bound of one read or write. An input of 150000 bytes goes out in at least three writes:
// 65536, 65536 and 18928.
constexpr std::size_t kChunk = 64 * 1024;

// Feeds `input` to the child and collects its output pipes until all are closed.
Result<void> exchange(SpawnedProcess& child, std::string_view input, std::string& out,
                      std::string& err) {
    SigpipeGuard sigpipe;
    std::size_t written = 0;
    if (child.stdinWrite) {
        // Poll only promises some room. A blocking write of a whole chunk could stall while the
        // child is itself stuck writing output that nobody reads.
        if (auto r = setNonBlocking(child.stdinWrite.get()); !r) return r;
        if (input.empty()) child.stdinWrite.reset();
    }
    char buffer[kChunk];
    // A stream that is not a pipe has no descriptor here and is skipped. Output ends only when the
    // last write end closes, so a grandchild that inherited one keeps the loop going.
    while (child.stdinWrite || child.stdoutRead || child.stderrRead) {
        pollfd fds[3];
        nfds_t count = 0;
        // Slots are packed, so a stream's place changes between rounds: once standard input is
        // closed, standard output moves from slot 1 to slot 0. -1 marks a stream not polled.
        int stdinIndex = -1, stdoutIndex = -1, stderrIndex = -1;
        if (child.stdinWrite) {
            stdinIndex = static_cast<int>(count);
            fds[count++] = pollfd{child.stdinWrite.get(), POLLOUT, 0};
        }
        if (child.stdoutRead) {
            stdoutIndex = static_cast<int>(count);
            fds[count++] = pollfd{child.stdoutRead.get(), POLLIN, 0};
        }
        if (child.stderrRead) {
            stderrIndex = static_cast<int>(count);
            fds[count++] = pollfd{child.stderrRead.get(), POLLIN, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll: {}", errnoText(errno));
        }
        // Any event counts, not just POLLOUT: on a hang-up or error the write itself reports the
        // cause. Waiting for one flag could spin, since poll would keep returning at once.
        if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
            const std::size_t size = std::min(kChunk, input.size() - written);
            const ssize_t n = ::write(child.stdinWrite.get(), input.data() + written, size);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) child.stdinWrite.reset();
            } else if (errno == EPIPE) {
                // The child stopped reading; like Go, this is not an error of the run.
                sigpipe.raised();
                child.stdinWrite.reset();
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return fail("write |1: {}", errnoText(errno));
            }
        }
        // Pointers to the descriptors are needed so that a reset at end of file closes the child's
        // own member and ends its part in the loop.
        for (auto [index, fd, sink] : {std::tuple{stdoutIndex, &child.stdoutRead, &out},
                                       std::tuple{stderrIndex, &child.stderrRead, &err}}) {
            if (index < 0 || fds[index].revents == 0) continue;
            // One read per round: poll vouches for this one, while a second might block.
            const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            if (n > 0) {
                sink->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fd->reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                return fail("read |0: {}", errnoText(errno));
            }
        }
    }
    return ok();
}

}  // namespace

Result<ProcessResult> runProgramCapture(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options) {
    SpawnOptions spawn;
    // An input that is present but empty still gets a pipe, which exchange closes at once; the
    // child sees end of file either way.
    spawn.stdinMode = options.input ? InputMode::Pipe : InputMode::Null;
    spawn.stdoutMode = options.stdoutMode == ProcessOptions::Stdout::Capture ? OutputMode::Pipe
                                                                             : OutputMode::Inherit;
    switch (options.stderrMode) {
        case ProcessOptions::Stderr::Inherit:
            spawn.stderrMode = OutputMode::Inherit;
            break;
        case ProcessOptions::Stderr::Capture:
            spawn.stderrMode = OutputMode::Pipe;
            break;
        case ProcessOptions::Stderr::MergeIntoStdout:
            spawn.stderrMode = OutputMode::Stdout;
            break;
    }
    spawn.workingDirectory = options.workingDirectory;
    spawn.setEnv = options.extraEnv;

    auto child = spawnProcess(program, args, spawn);
    if (!child) return fail(child.error());
    ChildReaper reaper(child->pid);

    ProcessResult result;
    // value_or yields a temporary string that lives until exchange has returned, so the view
    // passed in stays valid.
    if (auto r = exchange(*child, options.input.value_or(""), result.out, result.err); !r) {
        return fail(r.error());
    }
    // Released before the wait: the child has closed its pipes but may still be running, and a
    // kill now would replace its real exit status.
    reaper.release();
    auto status = waitProcess(child->pid);
    if (!status) return fail(status.error());
    result.exitCode = status->code;
    result.signal = status->signal;
    result.coreDumped = status->coreDumped;
    return result;
}

Result<void> checkExit(const ProcessResult& result) {
    const ExitStatus status{result.exitCode, result.signal, result.coreDumped};
    if (status.success()) return ok();
    return failText(status.text());
}

Result<ProcessResult> runProgram(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
    auto result = runProgramCapture(program, args, options);
    if (!result) return result;
    if (auto r = checkExit(*result); !r) return fail(r.error());
    return result;
}

}  // namespace orvak::sys
