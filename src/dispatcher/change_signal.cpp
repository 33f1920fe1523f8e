/*
 * A mutex-guarded counter that writers bump and readers sleep on until it passes a number they
 * already hold.
 */
#include "dispatcher/change_signal.h"

namespace orvak::dispatcher {

void ChangeSignal::notify() {
    {
        std::lock_guard lock(mu_);
        ++count_;
    }
    changed_.notify_all();
}

uint64_t ChangeSignal::count() const {
    std::lock_guard lock(mu_);
    return count_;
}

uint64_t ChangeSignal::waitPast(uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so a change counted since the caller read `seen`
    // returns at once. After a close or a timeout the count may still equal `seen`.
    changed_.wait_for(lock, limit, [&] { return closed_ || count_ > seen; });
    return count_;
}

void ChangeSignal::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace orvak::dispatcher
