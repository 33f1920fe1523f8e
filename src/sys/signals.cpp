/*
 * Turns asynchronous signals into ordinary callbacks on a dedicated thread. The handler writes the
 * signal number as one byte to a pipe; the watcher's thread polls that pipe, reads the byte and
 * runs the matching callback. A second pipe tells the thread to stop. The handler finds its pipe
 * through a process-wide atomic, which is set before the handlers go in and cleared after they
 * come out.
 */
#include "sys/signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace orvak::sys {
namespace {

// The write end of the live watcher's pipe, read by the signal handler. A signal handler can reach
// nothing else, so this one descriptor is process-wide; -1 while no watcher lives.
std::atomic<int> activeSignalPipe{-1};

extern "C" void forwardSignal(int signal) {
    // The write may change errno while the interrupted code is between a failed call and its look
    // at errno.
    const int savedErrno = errno;
    const int fd = activeSignalPipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // A full pipe means signals are already waiting to be read; dropping this one is harmless.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void installHandler(int signal, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted calls such as read resume instead of failing with EINTR. Poll is
    // not restarted, so run() handles EINTR itself.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, &previous);
}

Pipe mustMakePipe() {
    auto pipe = makePipe();
    if (!pipe) {
        // Without a pipe the service could not be stopped cleanly; this only fails when the process
        // is out of descriptors at start-up.
        std::fprintf(stderr, "signal watcher: %s\n", pipe.error().message().c_str());
        std::abort();
    }
    return std::move(*pipe);
}

}  // namespace

std::string signalName(int signal) {
    // Cases use the constants because numbers differ by platform: SIGUSR1 is 10 on most Linux
    // systems and 30 on macOS.
    switch (signal) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGQUIT:
            return "quit";
        case SIGILL:
            return "illegal instruction";
        case SIGTRAP:
            return "trace/breakpoint trap";
        case SIGABRT:
            return "aborted";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGKILL:
            return "killed";
        case SIGUSR1:
            return "user defined signal 1";
        case SIGSEGV:
            return "segmentation fault";
        case SIGUSR2:
            return "user defined signal 2";
        case SIGPIPE:
            return "broken pipe";
        case SIGALRM:
            return "alarm clock";
        case SIGTERM:
            return "terminated";
        case SIGCHLD:
            return "child exited";
        case SIGCONT:
            return "continued";
        case SIGSTOP:
            return "stopped (signal)";
        case SIGTSTP:
            return "stopped";
        case SIGTTIN:
            return "stopped (tty input)";
        case SIGTTOU:
            return "stopped (tty output)";
        case SIGXCPU:
            return "CPU time limit exceeded";
        case SIGXFSZ:
            return "file size limit exceeded";
        default:
            return fmt::format("signal {}", signal);
    }
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal, std::function<void()> onHangup)
    : onSignal_(std::move(onSignal)), onHangup_(std::move(onHangup)) {
    // Only the signal pipe's write end becomes non-blocking: the handler must not block inside
    // whatever code it interrupted.
    auto signalPipe = mustMakePipe();
    auto stopPipe = mustMakePipe();
    (void)setNonBlocking(signalPipe.write.get());
    signalRead_ = std::move(signalPipe.read);
    signalWrite_ = std::move(signalPipe.write);
    stopRead_ = std::move(stopPipe.read);
    stopWrite_ = std::move(stopPipe.write);

    int expected = -1;
    // The swap succeeds only from -1, so it both claims the slot and detects a second watcher. It
    // precedes the handlers, so a caught signal finds a pipe to go to.
    if (!activeSignalPipe.compare_exchange_strong(expected, signalWrite_.get())) {
        std::fprintf(stderr, "signal watcher: only one may exist at a time\n");
        std::abort();
    }
    installHandler(SIGINT, previousInterrupt_);
    installHandler(SIGTERM, previousTerminate_);
    if (onHangup_) {
        installHandler(SIGHUP, previousHangup_);
    }
    // A thread that blocks the signals (a test, say) must not keep them from the handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (onHangup_) {
        sigaddset(&set, SIGHUP);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Started last, when the descriptors run() polls are in place; a signal caught earlier waits
    // in the pipe.
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    const unsigned char stop = 0;
    [[maybe_unused]] const auto written = ::write(stopWrite_.get(), &stop, 1);
    // Waits for a callback still running, so the watcher must not be destroyed from within its own
    // callback: the thread would join itself.
    thread_.join();
    ::sigaction(SIGINT, &previousInterrupt_, nullptr);
    ::sigaction(SIGTERM, &previousTerminate_, nullptr);
    if (onHangup_) {
        ::sigaction(SIGHUP, &previousHangup_, nullptr);
    }
    // Cleared after the old dispositions are back. The pipes close later still, when the members
    // are destroyed.
    activeSignalPipe.store(-1);
}

bool SignalWatcher::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate makes a callback that finished before this call count at once, and sends
    // spurious wake-ups back to waiting.
    return handled_.wait_for(lock, timeout, [this] { return callbackDone_; });
}

void SignalWatcher::run() {
    pollfd fds[2] = {{signalRead_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the signal pipe, so a stop wins over signals not yet read.
        if (fds[1].revents != 0) return;
        unsigned char byte = 0;
        if (::read(signalRead_.get(), &byte, 1) != 1) continue;
        // SIGHUP leaves received_ and callbackDone_ untouched, so it neither counts as the first
        // signal nor wakes waitFor.
        if (byte == SIGHUP) {
            onHangup_();  // caught only when there is one
            continue;
        }
        int expected = 0;
        // Succeeds once, from 0. If signal 2 is followed by 15, received_ stays 2. It is set
        // before the callback runs, so receivedSignal() already gives the number there.
        if (!received_.compare_exchange_strong(expected, byte)) {
            continue;  // a later signal: caught and ignored
        }
        if (onSignal_) onSignal_(byte);
        {
            // Set under the mutex so that a waiter between testing the flag and going to sleep
            // cannot miss the notification.
            std::lock_guard lock(mutex_);
            callbackDone_ = true;
        }
        handled_.notify_all();
    }
}

}  // namespace orvak::sys
