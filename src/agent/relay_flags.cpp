#include "agent/relay_flags.h"

#include "cli/command.h"
#include "shell/defaults.h"

namespace orvak::agent {

void addRelayFlags(cli::Command& command) {
    auto& flags = command.flags();
    flags.addString("relay", shell::relayUrl(), "Relay base URL");
    flags.addString("repo", "dorvel/orvak", "repo in owner/name form");
    flags.addInt64("issue", 0,
                   "issue or PR number to watch (mutually exclusive with --branch/--all)");
    flags.addString("branch", "",
                    "branch to watch for CI events (mutually exclusive with --issue/--all)");
    flags.addBool("all", false, "wildcard: receive all repo events regardless of branch or issue");
    flags.addString("url", "",
                    "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

RelayOptions relayOptions(const cli::Command& command) {
    return RelayOptions{command.flagString("relay"), command.flagString("repo"),
                        command.flagInt64("issue"),  command.flagString("branch"),
                        command.flagBool("all"),     command.flagString("url")};
}

}  // namespace orvak::agent
