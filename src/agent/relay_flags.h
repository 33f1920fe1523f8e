#pragma once
// The relay flags shared by `agent register`, `agent deregister` and `agent wakeup`.

#include <cstdint>
#include <string>

namespace orvak::cli {
class Command;
}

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

/// Defines --relay (default: the deployment's relay base URL), --repo, --issue, --branch, --all
/// and --url on `command`. Their exclusivity is documented, not enforced.
void addRelayFlags(cli::Command& command);

/// The parsed values of the relay flags of `command`.
RelayOptions relayOptions(const cli::Command& command);

}  // namespace orvak::agent
