#pragma once
// Threads that run work in the background and are always joined: finished ones when the next task
// starts, the rest on wait(), close() or destruction.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvak::dispatcher {

/// A set of background threads owned by one object, so that none outlives it.
class BackgroundTasks {
public:
    BackgroundTasks() = default;
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    /// Closes the set and joins every thread.
    ~BackgroundTasks();

    /// Runs `task` on a new thread; returns false (and runs nothing) once the set is closed.
    bool start(std::function<void()> task);

    /// Blocks until every task started so far has finished. Must not be called from a task.
    void wait();

    /// Refuses new tasks from now on and waits for the running ones.
    void close();

private:
    struct Task {
        std::thread thread;
        bool done = false;
    };

    void joinFinishedLocked();

    std::mutex mu_;
    std::condition_variable finished_;
    std::list<Task> tasks_;
    bool closed_ = false;
};

}  // namespace orvak::dispatcher
