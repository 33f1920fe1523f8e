#pragma once
// A count of changes that threads can wait on: the dispatcher bumps it after every change of its
// slots, queue or activity, and the status event stream waits for the next one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvak::dispatcher {

/// Safe to use from any thread.
class ChangeSignal {
public:
    /// Counts one change and wakes every waiter.
    void notify();
    /// The changes counted so far.
    uint64_t count() const;
    /// Waits until more than `seen` changes were counted, `close` was called, or `limit` passed;
    /// returns the count then.
    uint64_t waitPast(uint64_t seen, std::chrono::milliseconds limit) const;
    /// Wakes every waiter for good (a shutdown): waitPast returns at once from then on.
    void close();

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    uint64_t count_ = 0;   // guarded by mu_
    bool closed_ = false;  // guarded by mu_
};

}  // namespace orvak::dispatcher
