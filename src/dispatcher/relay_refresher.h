#pragma once
// The dispatcher's relay registration over its lifetime: the refresh every 12 hours, reported in
// the log.

#include <string>

#include "shell/relay_registration.h"

namespace orvak::dispatcher {

/// The dispatcher's report of each refresh of the registration of `url` at `relayBase`: the log
/// line "dispatcher: relay registration refreshed relay=<relayBase> url=<url>" or "dispatcher:
/// relay re-register failed: <error>".
shell::RelayRefresher::Report refreshLog(std::string relayBase, std::string url);

}  // namespace orvak::dispatcher
