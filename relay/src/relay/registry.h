#pragma once
// The registrations the relay knows, kept in memory and in the store, which is written before a
// change is answered, so that a restart or a crash loses none.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "events/wakeup_event.h"
#include "relay/clock.h"
#include "relay/registration.h"
#include "relay/store.h"

namespace orvak::relay {

/// How long registrations live and how many there may be.
struct RegistryOptions {
    /// A registration expires this long after its last POST (listeners refresh every 12 hours).
    std::chrono::seconds ttl = std::chrono::hours(25);
    /// At most this many registrations are kept; more are refused.
    std::size_t maxRegistrations = 10000;
    Clock clock = systemClock();
};

/// The registrations, safe to use from many threads.
class Registry {
public:
    /// The outcome of add.
    enum class Added { New, Refreshed, Full, OtherOwner };
    /// The outcome of remove.
    enum class Removed { Removed, NotThere, OtherOwner };

    /// Opens the registry with the registrations of `store` (expired ones are dropped).
    static Result<std::unique_ptr<Registry>> open(RegistryOptions options, Store& store);

    Registry(RegistryOptions options, Store& store);

    /// Records a registration of `owner` or refreshes its time; Full when the limit is reached,
    /// OtherOwner (nothing changed) when a live registration of the same URL belongs to someone
    /// else. A registration kept from before registrations had owners is claimed by the first
    /// owner that refreshes it. The store is written before this returns; when that fails the
    /// change is undone and the error returned.
    Result<Added> add(const AgentRegistration& registration, const RegistrationOwner& owner);

    /// Removes a registration of `owner`; NotThere when it was not there, OtherOwner (kept) when
    /// it belongs to someone else. Saved like add.
    Result<Removed> remove(const AgentRegistration& registration, const RegistrationOwner& owner);

    /// Whose key deliveries to `url` are signed with: the owner of its live registrations;
    /// nothing when none has one (no registration, or only unclaimed ones).
    std::optional<RegistrationOwner> ownerOf(const std::string& url);

    /// The distinct URLs of the live registrations that match `event`, in registration order.
    std::vector<std::string> targetsFor(const events::WakeupEvent& event);

    /// The live registrations, in registration order.
    std::vector<AgentRegistration> list();

    /// The number of live registrations.
    std::size_t size();

private:
    struct Entry {
        AgentRegistration registration;
        TimePoint lastSeen;
        std::optional<RegistrationOwner> owner;  // nothing: kept from before owners, unclaimed
    };

    // Whether a live registration of `url` belongs to another owner than `owner`; the caller
    // holds mu_.
    bool ownedByOtherLocked(const std::string& url, const RegistrationOwner& owner) const;

    Result<void> load();
    // Drops expired entries from memory and the store; the caller holds mu_.
    void expireLocked();

    RegistryOptions options_;
    Store& store_;
    std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace orvak::relay
