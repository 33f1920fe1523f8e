/*
 * Runs submitted tasks on threads that are started on demand and end after a spell without work.
 * submit() queues a task, run() is the loop in which each thread takes tasks from that queue, and
 * one mutex guards the queue, the counters and the list of threads. A thread cannot join itself,
 * so it marks its entry finished and a later submit() or join() joins it.
 */
#include "net/handler_pool.h"

#include <system_error>
#include <utility>

namespace orvak::net::detail {

HandlerPool::HandlerPool(std::size_t maxThreads, std::size_t maxWaiting,
                         std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1), maxWaiting_(maxWaiting), idleTime_(idleTime) {}

HandlerPool::~HandlerPool() {
    stop(true);
    join();
}

bool HandlerPool::submit(std::function<void()>& task) {
    // Takes mu_ itself, so it has to run before the lock below.
    reapFinished();
    std::lock_guard lock(mu_);
    if (stopping_) {
        return false;
    }
    // A woken thread still counts as idle until it gets the lock, so queued tasks are weighed
    // against idle threads: with one idle and one queued, that thread is already spoken for.
    if (tasks_.size() >= idle_) {  // no idle thread left for this one
        bool started = false;
        if (running_ < maxThreads_) {
            // The thread keeps a reference to its entry, which stays valid because list nodes do
            // not move, even when spliced or swapped.
            Worker& worker = workers_.emplace_back();
            try {
                worker.thread = std::thread([this, &worker] { run(worker); });
                ++running_;
                started = true;
            } catch (const std::system_error&) {
                workers_.pop_back();  // out of threads: the task may still wait for a busy one
            }
        }
        // Tasks the idle threads will pick up do not count as waiting: with 3 queued, 1 idle and a
        // limit of 2, 3 - 1 = 2 refuses the new one.
        if (!started && tasks_.size() - idle_ >= maxWaiting_) {
            return false;
        }
    }
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
}

void HandlerPool::stop(bool dropWaiting) {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (dropWaiting) {
        dropped.swap(tasks_);
    }
    wake_.notify_all();
}

void HandlerPool::join() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake_.notify_all();
        all.swap(workers_);
    }
    // Joined without the lock, since each thread needs mu_ to finish.
    for (auto& worker : all) {
        worker.thread.join();
    }
}

void HandlerPool::run(Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idleTime_, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (tasks_.empty()) {
            // On a stop the loop ends only once the queue is empty, so tasks that were not dropped
            // still run.
            if (stopping_ || !woken) {
                break;
            }
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the next wait
        lock.lock();
    }
    --running_;
    self.finished = true;
}

void HandlerPool::reapFinished() {
    std::list<Worker> done;
    {
        std::lock_guard lock(mu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            const auto next = std::next(it);
            if (it->finished) {
                done.splice(done.end(), workers_, it);
            }
            it = next;
        }
    }
    for (auto& worker : done) {
        worker.thread.join();
    }
}

}  // namespace orvak::net::detail
