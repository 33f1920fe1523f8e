#pragma once
// Registration with the webhook relay: the record a listener sends to register or deregister the
// URL the relay is to POST wakeup events to, the call that sends it and the task that renews it.
// Shared by the dispatcher and the agents' wakeup listeners.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/result.h"
#include "net/rest_client.h"

namespace orvak::shell {

/// What a listener asks the relay for: events of `repo` (of one issue, of one branch, or all of
/// them when neither is set) POSTed to `url`, on behalf of slot `slot` (empty: the dispatcher's).
/// The relay signs what it POSTs to `url` with the key of that slot (or the dispatcher key), and
/// takes the registration only when it is signed with that same key.
struct AgentRegistration {
    std::string repo;
    std::int64_t issue = 0;
    std::string branch;
    std::string url;
    std::string slot;

    friend bool operator==(const AgentRegistration&, const AgentRegistration&) = default;
};

/// The request body: {"repo":…,"issue":…,"branch":…,"url":…,"slot":…} in this order, `issue` left
/// out when 0, `branch` and `slot` when empty.
std::string encodeRegistration(const AgentRegistration& registration);

/// The environment variable holding the token the relay asks registrations for.
inline constexpr const char* kRelayTokenVariable = "ORVAK_RELAY_TOKEN";

/// How a registration request is signed (trust::signingHeaders of the slot's key, or of the
/// dispatcher key); empty: unsigned.
using RegistrationSigner = net::ComputedHeaders;

/// Sends one registration request: `method` is "POST" to register or refresh, "DELETE" to
/// deregister; `url` is the full request URL (relay base + "/register"). `limit` bounds the call as
/// a whole (zero: the JSON-REST base's default); a requested `stop` (when given) cancels it. When
/// ORVAK_RELAY_TOKEN is set and not empty, the request carries "Authorization: Bearer <token>";
/// the token appears in no error. Returns the relay's answer without surrounding white space
/// ("registered" for a new registration, "refreshed" for a known one). A status other than 2xx
/// fails with "relay returned HTTP <status>: <body as received>"; a transport failure is returned
/// with the HTTP client's own text.
Result<std::string> relayCall(std::string_view method, const std::string& url,
                              const AgentRegistration& registration,
                              const RegistrationSigner& sign = {},
                              std::chrono::milliseconds limit = std::chrono::milliseconds{0},
                              const StopSignal* stop = nullptr);

/// The relay's answer to a POST that found the registration gone (it was added anew).
inline constexpr std::string_view kRegisteredAnswer = "registered";

/// How often a long-running listener renews its registration (the relay drops one 25 hours after
/// its last POST).
inline constexpr std::chrono::hours kRelayRefreshPeriod{12};

/// How long one refresh may take, so that a relay that never answers cannot hold up shutdown.
inline constexpr std::chrono::seconds kRelayRefreshLimit{60};

/// How long a shutdown waits for the relay to remove a registration: with the half second given
/// to running handlers, a service exits within a second of SIGTERM even when the relay does not
/// answer (a registration left behind then expires at the relay).
inline constexpr std::chrono::milliseconds kDeregisterLimit{400};

/// relayCall for `registration` at `relayBase` (the relay URL without "/register"), bounded by
/// `limit` as a whole (and cancelled by `stop` when given); a relay that does not answer in time
/// fails with the HTTP client's time-out error.
Result<std::string> relayCallWithin(std::string_view method, const std::string& relayBase,
                                    const AgentRegistration& registration,
                                    const RegistrationSigner& sign, std::chrono::milliseconds limit,
                                    const StopSignal* stop = nullptr);

/// Sends `registration` to the relay again every `period` (the first time one period after
/// construction), signed by `sign`, each request bounded by kRelayRefreshLimit, on a thread of its
/// own, and hands each outcome (the relay's answer, see relayCall) to `report`; it goes on after a
/// failure. Destruction stops it at once, cancelling a
/// refresh in flight (not reported), and joins the thread.
class RelayRefresher {
public:
    /// Receives the outcome of each refresh, on the refresher's thread.
    using Report = std::function<void(const Result<std::string>&)>;

    /// Starts the task for `registration` at `relayBase` (the relay URL without "/register").
    RelayRefresher(std::string relayBase, AgentRegistration registration, RegistrationSigner sign,
                   Report report, std::chrono::milliseconds period = kRelayRefreshPeriod);
    ~RelayRefresher();
    RelayRefresher(const RelayRefresher&) = delete;
    RelayRefresher& operator=(const RelayRefresher&) = delete;

private:
    void run() const;

    const std::string relayBase_;
    const AgentRegistration registration_;
    const RegistrationSigner sign_;
    const Report report_;
    const std::chrono::milliseconds period_;
    StopSignal stop_;
    std::thread thread_;  // last: started once everything it reads is set
};

}  // namespace orvak::shell
