/*
 * Finds the key of a registration's owner and checks signed requests with it. keyOf and verify
 * both look in one table by slot and derive the key on a miss, so an entry made by either serves
 * the other. The mutex covers the table alone; deriving and verifying run outside it.
 */
#include "relay/owner_keys.h"

#include <utility>

namespace orvak::relay {

OwnerKeys::OwnerKeys(std::optional<trust::KeyRing> ring) : ring_(std::move(ring)) {}

// Dereferences the ring unchecked, so callers must have tested ring_ first.
Result<trust::WakeupKey> OwnerKeys::derive(const RegistrationOwner& owner) const {
    return owner.slot.empty() ? ring_->dispatcherKey() : ring_->slotKey(owner.slot);
}

std::shared_ptr<OwnerKeys::Owner> OwnerKeys::kept(const RegistrationOwner& owner) {
    std::lock_guard lock(mu_);
    const auto it = owners_.find(owner.slot);
    return it == owners_.end() ? nullptr : it->second;
}

void OwnerKeys::keep(const RegistrationOwner& owner, std::shared_ptr<Owner> entry) {
    std::lock_guard lock(mu_);
    // An existing entry is not replaced, as that would drop the signatures its verifier remembers.
    if (owners_.size() < kMaxKeptOwnerKeys) owners_.try_emplace(owner.slot, std::move(entry));
}

Result<std::optional<trust::WakeupKey>> OwnerKeys::keyOf(const RegistrationOwner& owner) {
    if (!ring_) return std::optional<trust::WakeupKey>();
    if (auto entry = kept(owner)) return std::optional<trust::WakeupKey>(entry->key);
    auto key = derive(owner);
    if (!key) return fail(key.error());
    keep(owner, std::make_shared<Owner>(*key, startedAt_));
    return std::optional<trust::WakeupKey>(*key);
}

trust::Verdict OwnerKeys::verify(const RegistrationOwner& owner,
                                 const net::ServerRequest& request) {
    if (!ring_) return trust::Verdict::Accepted;
    if (auto entry = kept(owner)) return entry->verifier.verify(request);
    auto key = derive(owner);
    // A verdict carries no error text, so a failed derivation is reported as a bad signature.
    if (!key) return trust::Verdict::BadSignature;
    // Kept only once a request of the owner proved itself, so that names in refused requests
    // cannot fill the table.
    auto entry = std::make_shared<Owner>(*key, startedAt_);
    const trust::Verdict verdict = entry->verifier.verify(request);
    if (verdict == trust::Verdict::Accepted) keep(owner, std::move(entry));
    return verdict;
}

}  // namespace orvak::relay
