/*
 * Works out where a setting's value came from and uses that to decide whether an error deserves a
 * hint. The origin is found first and passed in with the error. A built-in value is blamed for a
 * range of errors, but a value the user chose only for a refused connection.
 */
#include "shell/setting_hint.h"

#include <string>

#include <fmt/format.h>

#include "shell/env.h"

namespace orvak::shell {
namespace {

// The kind alone covers other network failures too, so the message text tells a refusal apart; if
// that wording changes, the hint's question disappears.
bool refusedConnection(const Error& error) {
    return error.kind() == ErrorKind::Network &&
           error.message().find("Couldn't connect to server") != std::string::npos;
}

// Whether a value left at its built-in default can be the cause of `error`.
bool causedByValue(const Error& error, const Setting& setting) {
    if (setting.anyError) return true;
    if (setting.running.empty()) return error.kind() == ErrorKind::NotFound;
    return error.kind() == ErrorKind::Network || error.kind() == ErrorKind::Timeout;
}

std::string replacedBy(const Setting& setting) {
    if (setting.variable.empty()) return fmt::format("set {}", setting.flag);
    return fmt::format("set {} or {}", setting.flag, setting.variable);
}

}  // namespace

SettingOrigin settingOrigin(const Setting& setting, bool flagGiven) {
    if (flagGiven) return SettingOrigin::Flag;
    // The view need not end in a NUL, so it is copied into a string that lives until the condition
    // has been evaluated.
    if (!setting.variable.empty() && envValue(std::string(setting.variable).c_str())) {
        return SettingOrigin::Environment;
    }
    return SettingOrigin::BuiltIn;
}

Error withSettingHint(Error error, const Setting& setting, SettingOrigin origin) {
    const bool refused = refusedConnection(error) && !setting.running.empty();
    std::string named;
    if (origin == SettingOrigin::BuiltIn && (refused || causedByValue(error, setting))) {
        named = fmt::format("the built-in default {}", setting.what);
    } else if (refused) {
        // A built-in origin cannot get here, since a refusal with that origin took the first
        // branch; what is not Flag is therefore Environment.
        named = fmt::format("the {} named by {}", setting.what,
                            origin == SettingOrigin::Flag ? setting.flag : setting.variable);
    } else {
        return error;
    }
    const std::string question = refused ? fmt::format("{} ", setting.running) : std::string();
    return Error(
        fmt::format("{} ({}; {}{})", error.message(), named, question, replacedBy(setting)),
        error.kind());
}

}  // namespace orvak::shell
