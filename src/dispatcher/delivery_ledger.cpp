/*
 * Keeps a deque for age and a set for lookup in step, so that an id is in both or in neither.
 */
#include "dispatcher/delivery_ledger.h"

#include <algorithm>

namespace orvak::dispatcher {

void DeliveryLedger::remember(const std::string& id) {
    // A known id keeps its old place, so a repeat does not postpone its eviction.
    if (id.empty() || !known_.insert(id).second) return;
    order_.push_back(id);
    while (order_.size() > capacity_) {
        known_.erase(order_.front());
        order_.pop_front();
    }
}

void DeliveryLedger::forget(const std::string& id) {
    if (known_.erase(id) == 0) return;
    // The id forgotten is almost always the latest one.
    auto at = std::find(order_.rbegin(), order_.rend(), id);
    // The base of a reverse iterator points one element past it, so stepping on once first makes
    // erase hit the id itself.
    if (at != order_.rend()) order_.erase(std::next(at).base());
}

}  // namespace orvak::dispatcher
