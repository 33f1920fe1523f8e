/*
 * Schedules deliveries on nested levels: a lane files its head in its target's ready set or in the
 * shared retries_, a target files its oldest ready id in runnable_, and take picks the smallest id
 * there. The readyKey, retryAt and runnableKey fields hold the exact key something is filed under,
 * so that it can be erased before it is filed anew. After a lane's head or busy flag changes,
 * updateLane (or the lane's removal) must come before updateTarget, which reads the ready set.
 * Bytes are counted by reserve or add and given back by release or remove.
 */
#include "relay/delivery_queue.h"

#include <algorithm>

namespace orvak::relay {

DeliveryQueue::DeliveryQueue(std::size_t perTarget)
    : perTarget_(std::max<std::size_t>(perTarget, 1)) {}

void DeliveryQueue::updateLane(const std::string& url, Target& target, const std::string& key,
                               Lane& lane) {
    if (lane.readyKey) {
        target.ready.erase({*lane.readyKey, key});
        lane.readyKey.reset();
    }
    if (lane.retryAt) {
        retries_.erase({*lane.retryAt, url, key});
        lane.retryAt.reset();
    }
    // A busy or empty lane is filed nowhere, which is what holds later deliveries back while the
    // head is under way.
    if (lane.busy || lane.items.empty()) return;
    const Item& head = lane.items.front();
    if (head.notBefore == SteadyTime{}) {
        lane.readyKey = head.delivery.id;
        target.ready.emplace(head.delivery.id, key);
    } else {
        lane.retryAt = head.notBefore;
        retries_.emplace(head.notBefore, url, key);
    }
}

void DeliveryQueue::updateTarget(const std::string& url, Target& target) {
    std::optional<int64_t> key;
    // At the bound the key stays empty and the target leaves runnable_: with perTarget_ 2 and two
    // attempts in flight, ready lanes wait until remove or failed lowers inFlight.
    if (!target.ready.empty() && target.inFlight < perTarget_) key = target.ready.begin()->first;
    if (key != target.runnableKey) {  // unchanged (a delivery behind others) costs nothing
        if (target.runnableKey) runnable_.erase({*target.runnableKey, url});
        if (key) runnable_.emplace(*key, url);
        target.runnableKey = key;
    }
    // A reservation alone keeps the target alive. Once erased, the caller's Target reference
    // dangles, so this call comes last in each method.
    if (target.lanes.empty() && target.inFlight == 0 && target.reserved == 0) {
        targets_.erase(url);
    }
}

void DeliveryQueue::add(StoredDelivery delivery) {
    // The map keys stand for the delivery's URL and lane: stable, and no copies of them.
    auto& [url, target] = *targets_.try_emplace(delivery.target).first;
    const std::size_t bytes = storedBytes(delivery.body ? delivery.body->size() : 0, url);
    // With 500 bytes reserved and a delivery of 200, reserved falls to 300 and the target's total
    // stays as it is.
    if (target.reserved >= bytes) {
        target.reserved -= bytes;  // counted in bytes already
    } else {
        target.bytes += bytes;
    }
    ++eventRefs_[delivery.eventId];
    ++size_;
    auto& [key, lane] = *target.lanes.try_emplace(delivery.lane).first;
    lane.items.push_back(Item{std::move(delivery), 0, SteadyTime{}});
    // Behind an existing head the new item changes nothing in the lane's filing.
    if (lane.items.size() == 1) updateLane(url, target, key, lane);
    updateTarget(url, target);
}

void DeliveryQueue::promoteRetries(SteadyTime now) {
    while (!retries_.empty() && std::get<0>(*retries_.begin()) <= now) {
        // Copied, not referenced: updateLane erases this very entry from retries_ and the strings
        // are used afterwards.
        const auto [time, url, key] = *retries_.begin();
        Target& target = targets_.at(url);
        Lane& lane = target.lanes.at(key);
        lane.items.front().notBefore = SteadyTime{};
        updateLane(url, target, key, lane);
        updateTarget(url, target);
    }
}

std::optional<DeliveryQueue::Attempt> DeliveryQueue::take(SteadyTime now) {
    promoteRetries(now);
    if (runnable_.empty()) return std::nullopt;
    // A copy, because updateTarget may erase the runnable_ entry it comes from.
    const std::string url = runnable_.begin()->second;
    Target& target = targets_.at(url);
    const std::string key = target.ready.begin()->second;
    Lane& lane = target.lanes.at(key);
    lane.busy = true;
    updateLane(url, target, key, lane);
    ++target.inFlight;
    // The item stays at the head of its lane while under way; the caller works on a copy, and
    // remove or failed finds the item again by target and lane.
    Attempt attempt{lane.items.front().delivery, lane.items.front().failures};
    updateTarget(url, target);
    return attempt;
}

std::optional<SteadyTime> DeliveryQueue::nextRetry() const {
    if (retries_.empty()) return std::nullopt;
    return std::get<0>(*retries_.begin());
}

bool DeliveryQueue::remove(const Attempt& attempt) {
    const std::string& url = attempt.delivery.target;
    const std::string& key = attempt.delivery.lane;
    Target& target = targets_.at(url);
    Lane& lane = target.lanes.at(key);
    const Item& head = lane.items.front();
    target.bytes -= storedBytes(head.delivery.body ? head.delivery.body->size() : 0, url);
    lane.items.pop_front();
    lane.busy = false;
    --target.inFlight;
    --size_;
    bool eventDone = false;
    // The count drops with each delivery of the event; the one that brings it to zero reports the
    // event as done.
    if (const auto ref = eventRefs_.find(attempt.delivery.eventId);
        ref != eventRefs_.end() && --ref->second == 0) {
        eventRefs_.erase(ref);
        eventDone = true;
    }
    if (lane.items.empty()) {
        target.lanes.erase(key);
    } else {
        updateLane(url, target, key, lane);
    }
    updateTarget(url, target);
    return eventDone;
}

void DeliveryQueue::failed(const Attempt& attempt, SteadyTime retryAt) {
    const std::string url = attempt.delivery.target;
    const std::string key = attempt.delivery.lane;
    Target& target = targets_.at(url);
    Lane& lane = target.lanes.at(key);
    Item& head = lane.items.front();
    ++head.failures;
    // A zero time means ready now in updateLane, so a retry time equal to it is moved by one tick
    // to be filed as a retry.
    head.notBefore = retryAt == SteadyTime{} ? SteadyTime{} + SteadyTime::duration(1) : retryAt;
    lane.busy = false;
    --target.inFlight;
    updateLane(url, target, key, lane);
    updateTarget(url, target);
}

std::size_t DeliveryQueue::flush(const std::string& url) {
    const auto it = targets_.find(url);
    if (it == targets_.end()) return 0;
    Target& target = it->second;
    std::size_t flushed = 0;
    for (auto& [key, lane] : target.lanes) {
        // Busy heads are reset too, but the Attempt already handed out keeps its old failure
        // count.
        for (Item& item : lane.items) item.failures = 0;
        if (!lane.busy && lane.retryAt) {
            lane.items.front().notBefore = SteadyTime{};
            updateLane(url, target, key, lane);
            ++flushed;
        }
    }
    updateTarget(url, target);
    return flushed;
}

std::size_t DeliveryQueue::bytes(const std::string& url) const {
    const auto it = targets_.find(url);
    return it == targets_.end() ? 0 : it->second.bytes;
}

std::string DeliveryQueue::reserve(const std::vector<std::string>& urls, std::size_t bodyBytes,
                                   std::size_t maxBytes) {
    std::vector<Target*> found(urls.size(), nullptr);
    // Checks all targets before counting anything, so a refusal leaves nothing to undo. With 60
    // held, a cost of 50 and a limit of 100, 110 is over and that URL is returned.
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const auto it = targets_.find(urls[i]);
        if (it != targets_.end()) found[i] = &it->second;
        const std::size_t held = found[i] != nullptr ? found[i]->bytes : 0;
        if (held + storedBytes(bodyBytes, urls[i]) > maxBytes) return urls[i];
    }
    for (std::size_t i = 0; i < urls.size(); ++i) {
        Target& target = found[i] != nullptr ? *found[i] : targets_[urls[i]];
        const std::size_t bytes = storedBytes(bodyBytes, urls[i]);
        target.bytes += bytes;
        target.reserved += bytes;
    }
    return {};
}

void DeliveryQueue::release(const std::string& url, std::size_t bytes) {
    const auto it = targets_.find(url);
    if (it == targets_.end()) return;
    Target& target = it->second;
    // Clamped so that the unsigned counts cannot wrap below zero.
    target.bytes -= std::min(target.bytes, bytes);
    target.reserved -= std::min(target.reserved, bytes);
    updateTarget(url, target);
}

}  // namespace orvak::relay
