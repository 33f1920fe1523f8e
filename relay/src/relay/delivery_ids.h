#pragma once
// The webhook delivery ids seen recently, so that a delivery sent twice is acted on once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "relay/clock.h"

namespace orvak::relay {

/// Remembers delivery ids for a while, within a fixed number of entries (the oldest are forgotten
/// first). Thread-safe.
class RecentDeliveries {
public:
    /// Ids are remembered for `window`, at most `capacity` of them.
    explicit RecentDeliveries(std::chrono::seconds window = std::chrono::hours(24),
                              std::size_t capacity = 100000, Clock clock = systemClock());

    /// Records `id` and returns true, or returns false when it was seen within the window.
    bool firstSighting(const std::string& id);

    /// Remembers `id` as first seen at `at` (ids read back from the store at start, oldest
    /// first).
    void remember(const std::string& id, TimePoint at);

    /// Forgets `id` (a delivery that was refused after it was first seen, so that the forge may
    /// send it again).
    void forget(const std::string& id);

    /// How many ids are remembered now.
    std::size_t size() const;

private:
    void forgetOldestLocked();

    std::chrono::seconds window_;
    std::size_t capacity_;
    Clock clock_;
    mutable std::mutex mu_;
    std::deque<std::pair<TimePoint, std::string>> order_;  // oldest first
    std::unordered_set<std::string> ids_;
};

}  // namespace orvak::relay
