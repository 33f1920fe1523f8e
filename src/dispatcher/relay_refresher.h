#pragma once
// The dispatcher's relay registration over its lifetime: the refresh every 12 hours and the
// bounds on the calls made while the service runs and stops.

#include <chrono>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "shell/relay_registration.h"

namespace orvak::dispatcher {

/// How often the dispatcher renews its registration with the relay.
inline constexpr std::chrono::hours relayRefreshPeriod{12};

/// How long one refresh may take, so that a relay that never answers cannot hold up shutdown.
inline constexpr std::chrono::seconds relayRefreshLimit{60};

/// How long the shutdown waits for the relay to remove the registration.
inline constexpr std::chrono::seconds deregisterLimit{10};

/// Sends `registration` to `relayBase` + "/register" again every `period` (the first time one
/// period after construction) on a thread of its own, logging "dispatcher: relay registration
/// refreshed ..." or "dispatcher: relay re-register failed: ..." and going on either way. Stops
/// and joins its thread when destroyed, cutting short the wait and a refresh in flight.
class RelayRefresher {
public:
    RelayRefresher(std::string relayBase, shell::AgentRegistration registration,
                   std::chrono::milliseconds period = relayRefreshPeriod);
    ~RelayRefresher();
    RelayRefresher(const RelayRefresher&) = delete;
    RelayRefresher& operator=(const RelayRefresher&) = delete;

private:
    void run() const;

    const std::string relayBase_;
    const shell::AgentRegistration registration_;
    const std::chrono::milliseconds period_;
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace orvak::dispatcher
