#pragma once
// The relay flags shared by `agent register`, `agent deregister` and `agent wakeup`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command_spec.h"

namespace orvak::agent {

/// The values of the shared relay flags after parsing.
struct RelayOptions {
    std::string relay;
    std::string repo;
    std::int64_t issue = 0;
    std::string branch;
    bool all = false;
    std::string url;
};

/// --relay (default: the deployment's relay base URL), --repo, --issue, --branch, --all and
/// --url. Their exclusivity is documented, not enforced.
std::vector<cli::FlagSpec> relayFlags();

/// The parsed values of the relay flags of `command`; --relay without a scheme is refused
/// (shell::checkServiceUrl).
Result<RelayOptions> relayOptions(const cli::Command& command);

/// `error` of a call to the relay that --relay names, with the hint of shell::kRelaySetting.
Error relayError(const cli::Command& command, const Error& error);

}  // namespace orvak::agent
