#pragma once
// Delivery of wakeup events to listener URLs in the background: per-target queues served by a
// small pool of workers, retries with back-off, bounded memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvak::relay {

/// How deliveries are made.
struct FanoutOptions {
    /// The waits before the retries of a failed delivery; after the last one it is given up.
    std::vector<std::chrono::milliseconds> backoff = {
        std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(30),
        std::chrono::minutes(2)};
    /// Bound of one attempt (connect, send, answer).
    std::chrono::milliseconds attemptTimeout = std::chrono::seconds(10);
    /// Workers, each making one attempt at a time; a target is served by one worker at a time.
    std::size_t workers = 8;
    /// Deliveries waiting (or being retried) over all targets; more are dropped.
    std::size_t maxPending = 10000;
    /// Deliveries waiting for one target; more for that target are dropped.
    std::size_t maxPendingPerTarget = 1000;
};

/// What the fan-out has done so far.
struct FanoutCounters {
    uint64_t delivered = 0;  // attempts answered below 300
    uint64_t retried = 0;    // failed attempts scheduled again
    uint64_t failed = 0;     // deliveries given up after the last retry
    uint64_t dropped = 0;    // deliveries refused because a queue was full or the relay stopping
};

/// POSTs event bodies (Content-Type application/json) to target URLs. Each target's deliveries go
/// out in order, one at a time; a failed attempt (transport error or status 300 and above) is
/// retried after the next back-off wait, holding back that target's later deliveries but no other
/// target's. Thread-safe.
class Fanout {
public:
    explicit Fanout(FanoutOptions options = {});
    /// Shuts down with a short grace period when shutdown was not called.
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    /// Queues `body` for every URL; returns how many were queued (the rest were dropped and
    /// logged).
    std::size_t enqueue(const std::vector<std::string>& urls, const std::string& body);

    /// Stops: no new attempt starts, waiting deliveries and retries are discarded (and logged),
    /// attempts under way get up to `grace` to finish and are then abandoned to finish on their
    /// own. Returns the number of attempts abandoned. Later calls do nothing and return 0.
    std::size_t shutdown(std::chrono::milliseconds grace);

    /// A snapshot of the counters.
    FanoutCounters counters() const;

    /// Deliveries queued and not yet delivered or given up.
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

}  // namespace orvak::relay
