#pragma once
// The server's bounded pool of handler threads: handlers that may block (on a lock, a disk commit,
// a call to another service) run here and never hold up the threads that serve sockets.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvak::net::detail {

class HandlerPool {
public:
    /// At most `maxThreads` threads, started when work finds none idle and ended after `idleTime`
    /// without work; at most `maxWaiting` tasks wait for a thread beyond those.
    HandlerPool(std::size_t maxThreads, std::size_t maxWaiting, std::chrono::milliseconds idleTime);
    /// Drops the waiting tasks and waits for the running ones.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    /// Runs `task` on a pool thread; false (and `task` untouched by the pool) when every thread is
    /// busy and the waiting room is full, or once the pool is stopping.
    bool submit(std::function<void()>& task);

    /// Takes no more tasks; the waiting ones still run unless `dropWaiting`. Returns at once.
    void stop(bool dropWaiting);

    /// Stops (keeping the waiting tasks) and waits until every thread has ended.
    void join();

private:
    struct Worker {
        std::thread thread;
        bool finished = false;  // guarded by mu_
    };

    void run(Worker& self);
    void reapFinished();

    const std::size_t maxThreads_;
    const std::size_t maxWaiting_;
    const std::chrono::milliseconds idleTime_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // guarded by mu_
    std::list<Worker> workers_;                // every thread not yet joined; guarded by mu_
    std::size_t running_ = 0;                  // threads not yet finished; guarded by mu_
    std::size_t idle_ = 0;                     // threads waiting for a task; guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
};

}  // namespace orvak::net::detail
