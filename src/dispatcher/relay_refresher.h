#pragma once
// The dispatcher's relay registration over its lifetime: the refresh every minute, reported in the
// log when something changed.

#include <chrono>
#include <string>

#include "shell/relay_registration.h"

namespace orvak::dispatcher {

/// How often the dispatcher refreshes its registration: the relay answers a refresh of a
/// registration it no longer has "registered", so a lost one is made again within this time.
inline constexpr std::chrono::minutes kRelayRefreshPeriod{1};

/// The dispatcher's report of each refresh of the registration of `url` at `relayBase`:
/// "dispatcher: relay registration was gone; registered again relay=<relayBase> url=<url>" when
/// the relay had lost it, "dispatcher: relay re-register failed: <error>" on a failure, and
/// "dispatcher: relay registration refreshed relay=<relayBase> url=<url>" for the first refresh
/// after a failure (a refresh like the one before goes unlogged, as there is one a minute).
shell::RelayRefresher::Report refreshLog(std::string relayBase, std::string url);

}  // namespace orvak::dispatcher
