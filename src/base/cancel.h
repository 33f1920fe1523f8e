#pragma once
// A cancellation signal shared between a long-running background task and the thread that stops it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvak {

/// A one-way stop flag: once requested it stays set. Waiters are woken at once. Thread-safe; not
/// copyable, so every party refers to the one instance its owner keeps alive.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    /// Sets the flag and wakes every thread blocked in waitFor. Later calls do nothing more.
    void requestStop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

    /// Whether requestStop has been called.
    bool stopRequested() const {
        std::lock_guard lock(mu_);
        return stopped_;
    }

    /// Blocks for at most `limit` and returns early when a stop is requested; true means a stop
    /// was requested (also before the call), false that the time ran out.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return stopped_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
};

}  // namespace orvak
