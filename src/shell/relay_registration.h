#pragma once
// Registration with the webhook relay: the record a listener sends to register or deregister the
// URL the relay is to POST wakeup events to, and the call that sends it. Shared by the dispatcher
// and the agents' wakeup listeners.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"

namespace orvak::shell {

/// What a listener asks the relay for: events of `repo` (of one issue, of one branch, or all of
/// them when neither is set) POSTed to `url`.
struct AgentRegistration {
    std::string repo;
    std::int64_t issue = 0;
    std::string branch;
    std::string url;

    friend bool operator==(const AgentRegistration&, const AgentRegistration&) = default;
};

/// The request body: {"repo":…,"issue":…,"branch":…,"url":…} in this order, `issue` left out when
/// 0 and `branch` when empty.
std::string encodeRegistration(const AgentRegistration& registration);

/// The environment variable holding the token the relay asks registrations for.
inline constexpr const char* kRelayTokenVariable = "ORVAK_RELAY_TOKEN";

/// Sends one registration request: `method` is "POST" to register or refresh, "DELETE" to
/// deregister; `url` is the full request URL (relay base + "/register"). `limit` bounds the call as
/// a whole (zero: no limit); a requested `stop` (when given) cancels it. When ORVAK_RELAY_TOKEN is
/// set and not empty, the request carries "Authorization: Bearer <token>"; the token appears in no
/// error. A status of 300 or more fails with "relay returned HTTP <status>: <body as received>"; a
/// transport failure is returned with the HTTP client's own text.
Result<void> relayCall(std::string_view method, const std::string& url, const std::string& repo,
                       std::int64_t issue, const std::string& branch, const std::string& wakeupURL,
                       std::chrono::milliseconds limit = std::chrono::milliseconds{0},
                       const StopSignal* stop = nullptr);

}  // namespace orvak::shell
