#pragma once
// SIGINT/SIGTERM (and, when asked for, SIGHUP) handling for long-running services: while a
// SignalWatcher lives, the signals are caught by a handler that hands them to the watcher's thread;
// before and after, they keep their default effect (ending the process), so one-shot commands stay
// interruptible.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sys/unique_fd.h"

namespace orvak::sys {

/// Go's text for a signal ("interrupt", "terminated", "killed"), "signal N" for unknown ones.
std::string signalName(int signal);

/// Catches SIGINT and SIGTERM from construction to destruction and runs a callback, on a thread of
/// its own, for the first one only; later ones are caught and ignored. The handler only writes the
/// signal number to a pipe (async-signal-safe), so the signal may arrive on any thread. At most one
/// watcher exists at a time. Destruction stops the thread and restores the previous dispositions.
///
/// With `onHangup`, SIGHUP is caught as well and runs it on the same thread, every time; it is no
/// shutdown signal. Without it, SIGHUP keeps its disposition.
class SignalWatcher {
public:
    /// Starts watching; `onSignal` gets the signal number.
    explicit SignalWatcher(std::function<void(int)> onSignal, std::function<void()> onHangup = {});
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    /// The first signal received, 0 while none has arrived.
    int receivedSignal() const noexcept { return received_.load(); }

    /// Waits until the first signal has arrived and its callback has returned, at most `timeout`;
    /// whether that happened.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    void run();

    std::function<void(int)> onSignal_;
    std::function<void()> onHangup_;
    UniqueFd signalRead_;
    UniqueFd signalWrite_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    std::condition_variable handled_;
    bool callbackDone_ = false;
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
    struct sigaction previousHangup_ {};
    std::thread thread_;
};

}  // namespace orvak::sys
