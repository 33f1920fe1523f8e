#pragma once
// The registrations the relay knows, kept in memory and in a state file that is rewritten after
// every change, so that a restart or a crash loses none.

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

namespace orvak::relay {

/// Where and how the registry keeps its registrations.
struct RegistryOptions {
    /// The state file; its directory is created when missing.
    std::string stateFile;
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

    /// Opens the registry, reading the state file when it exists (expired entries are dropped).
    /// Fails when the file cannot be read or is not a state file, so that a damaged file is never
    /// silently replaced.
    static Result<std::unique_ptr<Registry>> open(RegistryOptions options);

    explicit Registry(RegistryOptions options);

    /// Records a registration or refreshes its time; Full when the limit is reached. The state
    /// file is written before this returns; when that fails the change is undone and the error
    /// returned.
    Result<Added> add(const AgentRegistration& registration);

    /// Removes a registration; false when it was not there. Saved like add.
    Result<bool> remove(const AgentRegistration& registration);

    /// The distinct URLs of the live registrations that match `event`, in registration order.
    std::vector<std::string> targetsFor(const events::WakeupEvent& event);

    /// The live registrations, in registration order.
    std::vector<AgentRegistration> list();

private:
    struct Entry {
        AgentRegistration registration;
        TimePoint lastSeen;
    };

    Result<void> load();
    Result<void> save() const;
    // Drops expired entries and saves when any went; the caller holds mu_.
    void expireLocked();

    RegistryOptions options_;
    std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace orvak::relay
