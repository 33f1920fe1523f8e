#pragma once
// The forge a one-shot command (comment, issue, pr, ci) talks to: --forgejo-url, else --host,
// else ORVAK_FORGEJO_URL, else ORVAK_FORGEJO_HOST, else the built-in host; "https://" goes in
// front of a host. Errors of the command say which of these pointed where.

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "cli/command_spec.h"
#include "shell/setting_hint.h"

namespace orvak::forgejo {

/// Where the forge is and how that was set.
struct ForgeSite {
    /// The forge's root, "https://forgejo.example" or the URL given (http allowed).
    std::string baseUrl;
    /// The host the token is looked up for: the URL without its scheme.
    std::string host;
    /// The setting that chose the forge and where its value came from.
    shell::Setting setting;
    shell::SettingOrigin origin = shell::SettingOrigin::BuiltIn;
};

/// --host (default: the deployment's forge host) and --forgejo-url.
std::vector<cli::FlagSpec> forgeFlags();

/// The forge of `command`'s flags and the environment. A URL without http:// or https:// fails
/// as shell::checkServiceUrl words it.
Result<ForgeSite> forgeSite(const cli::Command& command);

/// The action `run` with the hints of the settings that point it: an unreachable forge says which
/// setting named it (shell::withSettingHint), and an answer of 404 while --repo holds the
/// built-in "dorvel/orvak" says so (for the commands that have that default).
cli::Action withForgeHints(cli::Action run);
/// The same for an action without arguments.
cli::Action withForgeHints(Result<void> (*run)(cli::Command&));

/// The repository that `ci` commands default to.
inline constexpr const char* kDefaultRepo = "dorvel/orvak";

}  // namespace orvak::forgejo
