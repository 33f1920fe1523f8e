#include "agent/relay_flags.h"

#include "cli/command.h"
#include "shell/defaults.h"

namespace orvak::agent {

std::vector<cli::FlagSpec> relayFlags() {
    return {
        cli::stringFlag("relay", shell::relayUrl(), "Relay base URL"),
        cli::stringFlag("repo", "dorvel/orvak", "repo in owner/name form"),
        cli::int64Flag("issue", 0,
                       "issue or PR number to watch (mutually exclusive with --branch/--all)"),
        cli::stringFlag("branch", "",
                        "branch to watch for CI events (mutually exclusive with --issue/--all)"),
        cli::boolFlag("all", false,
                      "wildcard: receive all repo events regardless of branch or issue"),
        cli::stringFlag("url", "",
                        "wakeup URL the relay should POST to (default: auto-detected LAN IP)"),
    };
}

RelayOptions relayOptions(const cli::Command& command) {
    return RelayOptions{command.flagString("relay"), command.flagString("repo"),
                        command.flagInt64("issue"),  command.flagString("branch"),
                        command.flagBool("all"),     command.flagString("url")};
}

}  // namespace orvak::agent
