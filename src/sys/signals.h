#pragma once
// SIGINT/SIGTERM handling for long-running services: the signals are blocked in every thread and
// taken synchronously by one watcher thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvak::sys {

/// Blocks SIGINT and SIGTERM in the calling thread. Call in main before any thread starts, so that
/// every later thread inherits the mask and only a SignalWatcher receives them.
void blockTerminationSignals();

/// Go's text for a signal ("interrupt", "terminated", "killed"), "signal N" for unknown ones.
std::string signalName(int signal);

/// Waits for SIGINT or SIGTERM on a thread of its own and runs a callback (on that thread) for the
/// first one only; later ones are taken and ignored. The signals must be blocked in every thread
/// (blockTerminationSignals). Stops its thread on destruction.
///
/// Linux and the BSDs wait with sigtimedwait in a short loop so that the destructor can stop the
/// thread. macOS lacks sigtimedwait: there the thread uses sigwait and the destructor wakes it by
/// sending SIGTERM to that thread alone (pthread_kill) after setting the stop flag.
class SignalWatcher {
public:
    /// Starts watching; `onSignal` gets the signal number.
    explicit SignalWatcher(std::function<void(int)> onSignal);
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
    std::atomic<int> received_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable handled_;
    bool callbackDone_ = false;
    std::thread thread_;
};

}  // namespace orvak::sys
