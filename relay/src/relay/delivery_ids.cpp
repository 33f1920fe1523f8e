/*
 * Keeps ids in two structures under one mutex: a set answers whether an id is known, and a
 * time-ordered deque decides which goes next when the window passes or capacity is reached. Both
 * change together, so they hold the same ids.
 */
#include "relay/delivery_ids.h"

#include <iterator>

namespace orvak::relay {

RecentDeliveries::RecentDeliveries(std::chrono::seconds window, std::size_t capacity, Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

void RecentDeliveries::forgetOldestLocked() {
    ids_.erase(order_.front().second);
    order_.pop_front();
}

bool RecentDeliveries::firstSighting(const std::string& id) {
    const TimePoint now = clock_();
    std::lock_guard lock(mu_);
    while (!order_.empty() && now - order_.front().first >= window_) forgetOldestLocked();
    // A repeat leaves the stored time alone, so the window runs from the first sighting.
    if (ids_.count(id) != 0) return false;
    // With no capacity nothing is stored; otherwise the loop below would pop an empty deque.
    if (capacity_ == 0) return true;
    while (order_.size() >= capacity_) forgetOldestLocked();
    order_.emplace_back(now, id);
    ids_.insert(id);
    return true;
}

void RecentDeliveries::remember(const std::string& id, TimePoint at) {
    std::lock_guard lock(mu_);
    if (capacity_ == 0 || !ids_.insert(id).second) return;
    while (order_.size() >= capacity_) forgetOldestLocked();
    order_.emplace_back(at, id);
}

void RecentDeliveries::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    if (ids_.erase(id) == 0) return;
    // The id was seen moments ago: its entry is near the back.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        if (it->second == id) {
            // base() points one past the element a reverse iterator names, hence the extra step.
            order_.erase(std::next(it).base());
            return;
        }
    }
}

std::size_t RecentDeliveries::size() const {
    // Ids past the window still count until a later call drops them.
    std::lock_guard lock(mu_);
    return ids_.size();
}

}  // namespace orvak::relay
