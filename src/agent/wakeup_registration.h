#pragma once
// The wakeup listener's relay registration over its lifetime: the refresh every 12 hours and the
// time-bounded removal at shutdown.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/relay.h"
#include "base/cancel.h"
#include "base/result.h"

namespace orvak::agent {

/// How often the listener renews its registration.
inline constexpr std::chrono::hours kRelayRefreshPeriod{12};

/// How long the listener waits for the relay to remove its registration at shutdown.
inline constexpr std::chrono::seconds kDeregisterLimit{10};

/// How long one refresh may take, so that a hung relay cannot hold the process at exit for long.
inline constexpr std::chrono::seconds kRefreshLimit{60};

/// One registration request as relayCall sends it, but bounded by `limit` as a whole (and cancelled
/// by `stop` when given); a relay that does not answer in time fails with the HTTP client's
/// time-out error.
Result<void> relayCallWithin(std::string_view method, const std::string& relayBase,
                             const AgentRegistration& registration, std::chrono::milliseconds limit,
                             const StopSignal* stop = nullptr);

/// Re-registers every `period` (the first time one period after construction), each request
/// bounded by kRefreshLimit, on a thread of its own, reporting each outcome through `status`
/// ("relay registration refreshed" or "warning: relay re-register failed: …"). Stops promptly,
/// cancelling a refresh in flight, and joins its thread when destroyed.
class RelayRefresher {
public:
    /// Starts the task for `registration` at `relayBase` (the relay URL without "/register").
    RelayRefresher(std::string relayBase, AgentRegistration registration,
                   std::function<void(std::string_view)> status,
                   std::chrono::milliseconds period = kRelayRefreshPeriod);
    ~RelayRefresher();
    RelayRefresher(const RelayRefresher&) = delete;
    RelayRefresher& operator=(const RelayRefresher&) = delete;

private:
    void run();

    const std::string relayBase_;
    const AgentRegistration registration_;
    const std::function<void(std::string_view)> status_;
    const std::chrono::milliseconds period_;
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace orvak::agent
