/*
 * Keeps the live registrations in a vector guarded by mu_ and mirrors changes to the store.
 * Registry::open builds the object and loads the stored entries; the constructor alone leaves it
 * empty. There is no timer: each public operation on the registry takes the lock and calls
 * expireLocked first, so even a plain read can delete from the store. The methods named Locked
 * expect mu_ to be held, and since the mutex is not recursive, code that holds it must not call
 * the public ones.
 */
#include "relay/registry.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/log.h"

namespace orvak::relay {

Registry::Registry(RegistryOptions options, Store& store)
    : options_(std::move(options)), store_(store) {}

Result<std::unique_ptr<Registry>> Registry::open(RegistryOptions options, Store& store) {
    auto registry = std::make_unique<Registry>(std::move(options), store);
    if (auto loaded = registry->load(); !loaded) return fail(loaded.error());
    return registry;
}

Result<void> Registry::load() {
    auto stored = store_.registrations();
    if (!stored) return fail(stored.error().wrap("reading registrations: {}"));
    std::lock_guard lock(mu_);
    for (auto& entry : *stored)
        entries_.push_back(Entry{std::move(entry.registration), entry.lastSeen, entry.owner});
    expireLocked();
    return ok();
}

void Registry::expireLocked() {
    const TimePoint now = options_.clock();
    std::vector<AgentRegistration> expired;
    std::erase_if(entries_, [&](Entry& entry) {
        // An entry whose age equals the ttl is already expired: with 25 hours, one last seen at
        // 00:00 is dropped from 01:00 the next day.
        if (now - entry.lastSeen < options_.ttl) return false;
        expired.push_back(std::move(entry.registration));
        return true;
    });
    if (expired.empty()) return;
    logf("relay: {} registration(s) expired", expired.size());
    // A failure is only logged, as the entries have already left memory. Records that stay in the
    // store are expired again by the next load.
    if (auto deleted = store_.deleteRegistrations(expired); !deleted) {
        logf("relay: removing expired registrations: {}", deleted.error().message());
    }
}

bool Registry::ownedByOtherLocked(const std::string& url, const RegistrationOwner& owner) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.registration.URL == url && entry.owner && *entry.owner != owner;
    });
}

Result<Registry::Added> Registry::add(const AgentRegistration& registration,
                                      const RegistrationOwner& owner) {
    std::lock_guard lock(mu_);
    expireLocked();
    const TimePoint now = options_.clock();
    // Comes after expireLocked, so that an expired registration of another owner no longer blocks
    // the URL.
    if (ownedByOtherLocked(registration.URL, owner)) return Added::OtherOwner;
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.registration == registration;
    });
    // Only a new entry can meet the limit; with every place taken, a listener can still refresh
    // the one it has.
    if (it == entries_.end() && entries_.size() >= options_.maxRegistrations) return Added::Full;
    // The store goes first: when it fails, memory has not been touched and there is nothing to
    // roll back.
    if (auto saved = store_.saveRegistration(registration, owner, now); !saved) {
        return fail(saved.error().wrap("saving registration: {}"));
    }
    if (it != entries_.end()) {
        it->lastSeen = now;
        // The owner check above leaves two cases here, the same owner or none, so this changes
        // something only when an unclaimed entry is claimed.
        it->owner = owner;
        return Added::Refreshed;
    }
    entries_.push_back(Entry{registration, now, owner});
    return Added::New;
}

Result<Registry::Removed> Registry::remove(const AgentRegistration& registration,
                                           const RegistrationOwner& owner) {
    std::lock_guard lock(mu_);
    expireLocked();
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.registration == registration;
    });
    if (it == entries_.end()) return Removed::NotThere;
    if (it->owner && *it->owner != owner) return Removed::OtherOwner;
    if (auto deleted = store_.deleteRegistrations({registration}); !deleted) {
        return fail(deleted.error().wrap("saving registration: {}"));
    }
    entries_.erase(it);
    return Removed::Removed;
}

std::optional<RegistrationOwner> Registry::ownerOf(const std::string& url) {
    std::lock_guard lock(mu_);
    expireLocked();
    for (const auto& entry : entries_) {
        // add refuses a second owner for a URL, so the first owned entry speaks for the others;
        // unclaimed ones are passed over.
        if (entry.registration.URL == url && entry.owner) return entry.owner;
    }
    return std::nullopt;
}

std::vector<std::string> Registry::targetsFor(const events::WakeupEvent& event) {
    std::lock_guard lock(mu_);
    expireLocked();
    std::vector<std::string> urls;
    // The views point at the strings in entries_, which stay put while the lock is held. Views
    // into urls could dangle when that vector grows.
    std::unordered_set<std::string_view> seen;
    for (const auto& entry : entries_) {
        // The match has to be tested first. Otherwise, for a URL registered for issues 7 and 9, an
        // event of issue 9 would mark the URL as seen at the first entry and skip it at the
        // second.
        if (entry.registration.matches(event) && seen.insert(entry.registration.URL).second) {
            urls.push_back(entry.registration.URL);
        }
    }
    return urls;
}

std::size_t Registry::size() {
    std::lock_guard lock(mu_);
    expireLocked();
    return entries_.size();
}

std::vector<AgentRegistration> Registry::list() {
    std::lock_guard lock(mu_);
    expireLocked();
    std::vector<AgentRegistration> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.registration);
    return out;
}

}  // namespace orvak::relay
