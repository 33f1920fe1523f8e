/*
 * Remembers ids in a flat table with linear probing whose size is a power of two, so that a mask
 * can replace the modulo. Expired ids stay in place as reusable slots until an insert overwrites
 * them or a rebuild drops them.
 */
#include "trust/replay_set.h"

#include <algorithm>
#include <bit>

namespace orvak::trust {

std::size_t ReplaySet::home(const SignatureId& id) const {
    // The digest's bits are uniform; the low word is used because the verifier picks its shard
    // by the high one.
    return static_cast<std::size_t>(id.low) & (slots_.size() - 1);
}

bool ReplaySet::insert(SignatureId id, std::int64_t expiresAt, std::int64_t now) {
    if (slots_.empty()) slots_.resize(kMinimumSlots);
    const std::size_t mask = slots_.size() - 1;
    Slot* reusable = nullptr;
    std::size_t index = home(id);
    for (;; index = (index + 1) & mask) {
        Slot& slot = slots_[index];
        if (slot.expiresAt == kNeverUsed) break;
        const bool live = slot.expiresAt >= now;
        if (live && slot.id == id) return false;
        // Only noted, not taken yet: the same id may still be live further along the run, so the
        // probe must reach a never-used slot first.
        if (!live && reusable == nullptr) reusable = &slot;
    }
    if (reusable != nullptr) {
        *reusable = Slot{id, expiresAt};
        return true;
    }
    slots_[index] = Slot{id, expiresAt};
    // Reused slots were counted already. With 64 slots the 33rd occupied one triggers a rebuild;
    // if all 33 are live the size becomes bit_ceil(132) = 256, while with 10 live it stays 64.
    if (++occupied_ * 2 > slots_.size()) rebuild(now);
    return true;
}

std::size_t ReplaySet::liveCount(std::int64_t now) const {
    return static_cast<std::size_t>(std::count_if(
        slots_.begin(), slots_.end(),
        [now](const Slot& slot) { return slot.expiresAt != kNeverUsed && slot.expiresAt >= now; }));
}

void ReplaySet::rebuild(std::int64_t now) {
    const std::size_t live = liveCount(now);
    // A quarter full after the move: room to grow before the next one.
    const std::size_t size =
        std::max(kMinimumSlots, std::bit_ceil(std::max<std::size_t>(live, 1) * 4));
    std::vector<Slot> old(size);
    old.swap(slots_);
    occupied_ = 0;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.expiresAt == kNeverUsed || slot.expiresAt < now) continue;
        std::size_t index = home(slot.id);
        while (slots_[index].expiresAt != kNeverUsed) index = (index + 1) & mask;
        slots_[index] = slot;
        ++occupied_;
    }
}

}  // namespace orvak::trust
