/*
 * Declares the flags that the relay commands share, reads them back into a RelayOptions and adds a
 * hint about the relay setting to failed calls. Values are looked up by flag name, so a name
 * changed in relayFlags must change in relayOptions and relayError too.
 */
#include "agent/relay_flags.h"

#include "cli/command.h"
#include "shell/defaults.h"
#include "shell/service_url.h"
#include "shell/setting_hint.h"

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

Result<RelayOptions> relayOptions(const cli::Command& command) {
    // The values are assigned by position, so they must stay in the order of RelayOptions' fields.
    // Relay, repo, branch and url are all strings, and a swap among them would still compile.
    RelayOptions options{command.flagString("relay"), command.flagString("repo"),
                         command.flagInt64("issue"),  command.flagString("branch"),
                         command.flagBool("all"),     command.flagString("url")};
    if (auto checked = shell::checkServiceUrl("relay", options.relay); !checked) {
        return fail(checked.error());
    }
    return options;
}

Error relayError(const cli::Command& command, const Error& error) {
    return shell::withSettingHint(
        error, shell::kRelaySetting,
        shell::settingOrigin(shell::kRelaySetting, command.flagChanged("relay")));
}

}  // namespace orvak::agent
