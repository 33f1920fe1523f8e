#pragma once
// The registrations the relay knows, kept in memory and in the store, which is written before a
// change is answered, so that a restart or a crash loses none.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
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
    enum class Added { New, Refreshed, Full };

    /// Opens the registry with the registrations of `store` (expired ones are dropped).
    static Result<std::unique_ptr<Registry>> open(RegistryOptions options, Store& store);

    Registry(RegistryOptions options, Store& store);

    /// Records a registration or refreshes its time; Full when the limit is reached. The store is
    /// written before this returns; when that fails the change is undone and the error returned.
    Result<Added> add(const AgentRegistration& registration);

    /// Removes a registration; false when it was not there. Saved like add.
    Result<bool> remove(const AgentRegistration& registration);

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
    };

    Result<void> load();
    // Drops expired entries from memory and the store; the caller holds mu_.
    void expireLocked();

    RegistryOptions options_;
    Store& store_;
    std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace orvak::relay
