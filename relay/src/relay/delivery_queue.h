#pragma once
// Which pending delivery goes out next. Deliveries of one lane (one issue or branch) to one target
// go out in order, one at a time; lanes are independent, so a delivery waiting for its retry holds
// back only the later ones of its own lane. Each target has a bound on attempts under way; among
// the deliveries ready, the oldest goes first. Not thread-safe: the fan-out guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/store.h"

namespace orvak::relay {

/// A point on the monotonic clock, for retry times.
using SteadyTime = std::chrono::steady_clock::time_point;

/// The pending deliveries and their schedule.
class DeliveryQueue {
public:
    /// At most `perTarget` attempts to one target at a time (at least one).
    explicit DeliveryQueue(std::size_t perTarget);

    /// Appends a delivery, ready at once (behind the earlier ones of its lane).
    void add(StoredDelivery delivery);

    /// An attempt taken from the queue; hand it back with succeeded, failed or remove.
    struct Attempt {
        StoredDelivery delivery;
        std::size_t failures = 0;  // failed attempts before this one
    };
    /// The oldest delivery that may be attempted at `now`, marked as under way; none when every
    /// delivery waits for a retry, for an earlier one of its lane or for its target's bound.
    std::optional<Attempt> take(SteadyTime now);

    /// The earliest retry time among deliveries waiting for one.
    std::optional<SteadyTime> nextRetry() const;

    /// The attempt succeeded or was given up: the delivery leaves the queue. Returns whether its
    /// event has no delivery left.
    bool remove(const Attempt& attempt);
    /// The attempt failed: the delivery is tried again at `retryAt`.
    void failed(const Attempt& attempt, SteadyTime retryAt);

    /// Makes every delivery to `target` that waits for a retry ready at once and forgets their
    /// failures (the back-off starts over). Returns how many became ready.
    std::size_t flush(const std::string& target);

    /// Deliveries pending, over all targets.
    std::size_t size() const { return size_; }
    /// Bytes (storedBytes) pending for `target`.
    std::size_t bytes(const std::string& target) const;
    /// Counts a body of `bodyBytes` (storedBytes) against each of `targets` before their
    /// deliveries are added (released by add), unless one would pass `maxBytes`: then nothing is
    /// reserved and that target's URL is returned ("" when all were reserved).
    std::string reserve(const std::vector<std::string>& targets, std::size_t bodyBytes,
                        std::size_t maxBytes);
    /// Undoes a reservation that was not followed by add.
    void release(const std::string& target, std::size_t bytes);

private:
    struct Item {
        StoredDelivery delivery;
        std::size_t failures = 0;
        SteadyTime notBefore{};
    };
    struct Lane {
        std::deque<Item> items;  // the head is the next (or the current) attempt
        bool busy = false;
        std::optional<int64_t> readyKey;    // in Target::ready
        std::optional<SteadyTime> retryAt;  // in retries_
    };
    struct Target {
        std::map<std::string, Lane> lanes;
        std::set<std::pair<int64_t, std::string>> ready;  // (head id, lane) of lanes ready now
        std::size_t inFlight = 0;
        std::size_t bytes = 0;               // stored and reserved
        std::size_t reserved = 0;            // of bytes
        std::optional<int64_t> runnableKey;  // in runnable_
    };

    // Re-files a lane after its head or state changed.
    void updateLane(const std::string& url, Target& target, const std::string& key, Lane& lane);
    // Re-files a target after its ready lanes or attempts changed; drops it when empty.
    void updateTarget(const std::string& url, Target& target);
    // Moves the lanes whose retry time has come to ready.
    void promoteRetries(SteadyTime now);

    std::size_t perTarget_;
    std::size_t size_ = 0;
    std::map<std::string, Target> targets_;
    std::set<std::pair<int64_t, std::string>> runnable_;  // (oldest ready head id, target)
    std::set<std::tuple<SteadyTime, std::string, std::string>> retries_;  // (time, target, lane)
    std::unordered_map<int64_t, std::size_t> eventRefs_;  // deliveries pending per event
};

}  // namespace orvak::relay
