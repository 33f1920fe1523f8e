#include "dispatcher/background_tasks.h"

#include <algorithm>
#include <iterator>

namespace orvak::dispatcher {

BackgroundTasks::~BackgroundTasks() { close(); }

bool BackgroundTasks::start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    joinFinishedLocked();
    tasks_.emplace_back();
    auto slot = std::prev(tasks_.end());
    // The new thread touches its list entry only under mu_, which is held until the entry is set.
    slot->thread = std::thread([this, slot, work = std::move(task)] {
        work();
        std::lock_guard done(mu_);
        slot->done = true;
        finished_.notify_all();
    });
    return true;
}

void BackgroundTasks::wait() {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [this] {
        return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.done; });
    });
    joinFinishedLocked();
}

void BackgroundTasks::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    wait();
}

void BackgroundTasks::joinFinishedLocked() {
    // A finished thread only returns from its function after setting `done`, so joining it here
    // waits for no lock and for no work.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace orvak::dispatcher
