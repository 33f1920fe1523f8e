#include "sys/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace orvak::sys {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGILL: return "illegal instruction";
        case SIGTRAP: return "trace/breakpoint trap";
        case SIGABRT: return "aborted";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGKILL: return "killed";
        case SIGUSR1: return "user defined signal 1";
        case SIGSEGV: return "segmentation fault";
        case SIGUSR2: return "user defined signal 2";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        case SIGTERM: return "terminated";
        case SIGCHLD: return "child exited";
        case SIGCONT: return "continued";
        case SIGSTOP: return "stopped (signal)";
        case SIGTSTP: return "stopped";
        case SIGTTIN: return "stopped (tty input)";
        case SIGTTOU: return "stopped (tty output)";
        case SIGXCPU: return "CPU time limit exceeded";
        case SIGXFSZ: return "file size limit exceeded";
        default: return fmt::format("signal {}", signal);
    }
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
    stopping_.store(true);
#if defined(__APPLE__)
    // Wake the sigwait below; the thread sees the stop flag and leaves.
    pthread_kill(thread_.native_handle(), SIGTERM);
#endif
    thread_.join();
}

bool SignalWatcher::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return handled_.wait_for(lock, timeout, [this] { return callbackDone_; });
}

void SignalWatcher::run() {
    // The watcher's own thread must block the signals for the synchronous wait to take them.
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!stopping_.load()) {
        int signal = 0;
#if defined(__APPLE__)
        if (sigwait(&set, &signal) != 0 || stopping_.load()) continue;
#else
        const timespec pollInterval{0, 100'000'000};
        signal = sigtimedwait(&set, nullptr, &pollInterval);
        if (signal < 0) continue;  // time-out or EINTR: look at the stop flag again
#endif
        int expected = 0;
        if (!received_.compare_exchange_strong(expected, signal)) {
            continue;  // a later signal: taken and ignored
        }
        if (onSignal_) onSignal_(signal);
        {
            std::lock_guard lock(mutex_);
            callbackDone_ = true;
        }
        handled_.notify_all();
    }
}

}  // namespace orvak::sys
