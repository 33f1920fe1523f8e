#pragma once
// Hints on errors caused by where a setting points: a built-in default that was never replaced,
// or a service that refuses the connection. The hint names the flag and the environment variable
// that replace the value, so that the user knows what to change.

#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// What a setting names and how it is replaced.
struct Setting {
    /// What the value points at, as the user calls it: "relay", "forge", "repository".
    std::string_view what;
    /// The flag that replaces it, with its dashes: "--relay".
    std::string_view flag;
    /// The environment variable that replaces it, or "" when there is none.
    std::string_view variable;
    /// The question asked when the service refuses the connection ("is orvak-relay running?"),
    /// or "" for a setting that names no service.
    std::string_view running;
    /// Whether any error counts as caused by a built-in value (a path); otherwise only the errors
    /// of an unreachable service (kinds Network and Timeout) and, for a setting that names no
    /// service, NotFound.
    bool anyError = false;
};

/// Where a setting's value came from.
enum class SettingOrigin { Flag, Environment, BuiltIn };

/// Flag when `flagGiven`, else Environment when `setting.variable` is set and not empty, else
/// BuiltIn.
SettingOrigin settingOrigin(const Setting& setting, bool flagGiven);

/// `error` with a hint appended in parentheses, its kind kept:
///
///   built-in value, error it can cause  " (the built-in default relay; set --relay or
///                                        ORVAK_RELAY_URL)"
///   connection refused, built-in value   " (the built-in default relay; is orvak-relay running?
///                                        set --relay or ORVAK_RELAY_URL)"
///   connection refused, flag             " (the relay named by --relay; is orvak-relay running?
///                                        set --relay or ORVAK_RELAY_URL)"
///   connection refused, variable         " (the relay named by ORVAK_RELAY_URL; ...)"
///
/// Any other error comes back unchanged. A refused connection is a Network error whose text holds
/// "Couldn't connect to server".
Error withSettingHint(Error error, const Setting& setting, SettingOrigin origin);

/// The settings of the services and values that the commands point at.
inline constexpr Setting kRelaySetting{"relay", "--relay", "ORVAK_RELAY_URL",
                                       "is orvak-relay running?"};
inline constexpr Setting kForgeHostSetting{"forge", "--host", "ORVAK_FORGEJO_HOST",
                                           "is Forgejo running?"};
inline constexpr Setting kForgeUrlSetting{"forge", "--forgejo-url", "ORVAK_FORGEJO_URL",
                                          "is Forgejo running?"};
inline constexpr Setting kRepoSetting{"repository", "--repo", "", ""};

}  // namespace orvak::shell
