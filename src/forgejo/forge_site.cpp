#include "forgejo/forge_site.h"

#include <utility>

#include "base/text.h"
#include "shell/defaults.h"
#include "shell/env.h"
#include "shell/service_url.h"

namespace orvak::forgejo {
namespace {

// The URL without its scheme, as the token lookup names a forge.
std::string hostOf(std::string_view url) {
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (hasPrefix(toLowerAscii(url), scheme)) return std::string(url.substr(scheme.size()));
    }
    return std::string(url);
}

Result<ForgeSite> fromUrl(std::string url, shell::SettingOrigin origin) {
    if (auto checked = shell::checkServiceUrl("forgejo-url", url); !checked) {
        return fail(checked.error());
    }
    std::string host = hostOf(url);
    return ForgeSite{std::move(url), std::move(host), shell::kForgeUrlSetting, origin};
}

ForgeSite fromHost(std::string host, shell::SettingOrigin origin) {
    return ForgeSite{"https://" + host, host, shell::kForgeHostSetting, origin};
}

}  // namespace

std::vector<cli::FlagSpec> forgeFlags() {
    return {
        cli::stringFlag("host", shell::forgejoHost(), "Forgejo hostname"),
        cli::stringFlag("forgejo-url", "",
                        "Forgejo base URL, http allowed (or set ORVAK_FORGEJO_URL); wins over "
                        "--host"),
    };
}

Result<ForgeSite> forgeSite(const cli::Command& command) {
    using shell::SettingOrigin;
    if (command.flagChanged("forgejo-url")) {
        return fromUrl(command.flagString("forgejo-url"), SettingOrigin::Flag);
    }
    if (command.flagChanged("host"))
        return fromHost(command.flagString("host"), SettingOrigin::Flag);
    if (auto url = shell::envValue("ORVAK_FORGEJO_URL")) {
        return fromUrl(std::move(*url), SettingOrigin::Environment);
    }
    return fromHost(command.flagString("host"),
                    shell::settingOrigin(shell::kForgeHostSetting, false));
}

cli::Action withForgeHints(cli::Action run) {
    return [run = std::move(run)](cli::Command& command,
                                  const std::vector<std::string>& args) -> Result<void> {
        auto done = run(command, args);
        if (done) return done;
        Error error = done.error();
        if (auto site = forgeSite(command)) {
            // A forge left at the built-in host is replaced best by a full URL.
            const shell::Setting& setting = site->origin == shell::SettingOrigin::BuiltIn
                                                ? shell::kForgeUrlSetting
                                                : site->setting;
            error = shell::withSettingHint(std::move(error), setting, site->origin);
        }
        if (command.lookupFlag("repo") != nullptr && !command.flagChanged("repo") &&
            command.flagString("repo") == kDefaultRepo) {
            error = shell::withSettingHint(std::move(error), shell::kRepoSetting,
                                           shell::SettingOrigin::BuiltIn);
        }
        return fail(std::move(error));
    };
}

cli::Action withForgeHints(Result<void> (*run)(cli::Command&)) {
    return withForgeHints(
        [run](cli::Command& command, const std::vector<std::string>&) { return run(command); });
}

}  // namespace orvak::forgejo
