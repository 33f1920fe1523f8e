#pragma once
// Delivery of wakeup events to listener URLs in the background. Each delivery is stored before it
// is accepted and removed once delivered or given up; a failed one is retried on its own schedule
// while the others proceed (order is kept among the deliveries of one issue or branch to one
// target), and a target that registers again gets its waiting deliveries at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "relay/clock.h"
#include "relay/store.h"
#include "trust/wakeup_key.h"

namespace orvak::relay {

/// How deliveries are made.
struct FanoutOptions {
    /// The waits before the retries of a failed delivery; the last one repeats.
    std::vector<std::chrono::milliseconds> backoff = {
        std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(30),
        std::chrono::minutes(2)};
    /// A delivery still failing this long after its webhook arrived is given up.
    std::chrono::milliseconds giveUpAfter = std::chrono::hours(1);
    /// Bound of one attempt (connect, send, answer).
    std::chrono::milliseconds attemptTimeout = std::chrono::seconds(10);
    /// Workers, each making one attempt at a time.
    std::size_t workers = 8;
    /// Attempts under way to one target at a time.
    std::size_t perTarget = 4;
    /// Connections each worker keeps open between its attempts (to as many targets), so that the
    /// deliveries to a target reuse one instead of connecting anew each time.
    std::size_t keptConnections = 128;
    /// Bytes of pending deliveries one target may hold in the store (an hour of a busy forge
    /// with room to spare); a webhook that would pass it is refused.
    std::size_t maxBytesPerTarget = std::size_t{64} * 1024 * 1024;
    /// The key the deliveries to a target are signed with (a fresh timestamp each attempt), so
    /// that a listener can tell the relay's deliveries meant for it from anyone else's POSTs;
    /// nothing: unsigned. An error fails the attempt (it is retried on the schedule). Unset: every
    /// delivery goes unsigned.
    std::function<Result<std::optional<trust::WakeupKey>>(const std::string& target)> keyFor;
};

/// What the fan-out has done so far.
struct FanoutCounters {
    uint64_t delivered = 0;  // attempts answered below 300
    uint64_t retried = 0;    // failed attempts scheduled again
    uint64_t failed = 0;     // deliveries given up
    uint64_t refused = 0;    // webhooks refused because a target's pending bytes were at the bound
    uint64_t resumed = 0;    // deliveries read back from the store at start
};

/// POSTs event bodies (Content-Type application/json) to target URLs. Thread-safe.
class Fanout {
public:
    /// Delivers what `store` holds and what is accepted later; `clock` dates the webhooks.
    Fanout(FanoutOptions options, Store& store, Clock clock = systemClock());
    /// Shuts down with a short grace period when shutdown was not called.
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    /// Queues the deliveries read back from the store.
    void resume(std::vector<StoredDelivery> deliveries);

    /// The outcome of accept.
    struct Accepted {
        std::size_t queued = 0;  // deliveries stored and queued
        std::string fullTarget;  // when not empty: nothing was stored, this target is full
        bool duplicate = false;  // the digest was remembered: nothing was stored
    };
    /// Stores one delivery of `body` per target and queues them; returns once they are committed.
    /// Stores nothing when a target would pass its bound, or when `digest` (of the webhook as
    /// received; empty: none) is remembered from an earlier webhook (Store::addEvent). `lane`
    /// orders the deliveries of one issue or branch; `webhook` is the webhook's delivery id, for
    /// log lines.
    Result<Accepted> accept(const std::string& webhook, const std::string& lane,
                            std::vector<std::string> targets, std::string body,
                            const std::string& digest = {});

    /// Makes `target`'s deliveries that wait for a retry go out at once, back-off reset.
    std::size_t flush(const std::string& target);

    /// Stops: no new attempt starts; attempts under way get up to `grace` to finish and are then
    /// cancelled (within about 100 ms). Everything not delivered stays in the store. Returns the
    /// number of attempts abandoned. Later calls do nothing and return 0.
    std::size_t shutdown(std::chrono::milliseconds grace);

    /// A snapshot of the counters.
    FanoutCounters counters() const;

    /// Deliveries stored and not yet delivered or given up.
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

}  // namespace orvak::relay
