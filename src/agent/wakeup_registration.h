#pragma once
// The wakeup listener's relay registration over its lifetime: the refresh every 12 hours, reported
// as status lines, and the time-bounded removal at shutdown.

#include <functional>
#include <string_view>

#include "agent/relay.h"

namespace orvak::agent {

using shell::kDeregisterLimit;
using shell::relayCallWithin;
using shell::RelayRefresher;

/// The listener's report of each refresh through `status`: "relay registration refreshed" or
/// "warning: relay re-register failed: …".
RelayRefresher::Report refreshStatus(std::function<void(std::string_view)> status);

}  // namespace orvak::agent
