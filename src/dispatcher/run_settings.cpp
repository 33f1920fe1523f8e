#include "dispatcher/run_settings.h"

#include "base/text.h"
#include "shell/credentials.h"
#include "shell/env.h"
#include "sys/files.h"

namespace orvak::dispatcher {

std::string forgeHost(std::string_view forgejoURL) {
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (hasPrefix(forgejoURL, scheme)) {
            forgejoURL.remove_prefix(scheme.size());
        }
    }
    return std::string(forgejoURL);
}

std::string matrixBotToken(const std::string& flagValue) {
    if (!flagValue.empty()) {
        return flagValue;
    }
    if (auto fromEnv = shell::envValue("MATRIX_BOT_TOKEN")) {
        return *fromEnv;
    }
    const std::string path =
        shell::homeDirectory().value_or("") + "/.config/orvak/matrix-bot-token";
    const auto content = sys::readFile(path);
    return content ? trimSpace(*content) : std::string();
}

MatrixSyncTokenSource matrixSyncToken(const std::string& flagValue) {
    if (!flagValue.empty()) {
        return {flagValue, false};
    }
    if (auto fromEnv = shell::envValue("MATRIX_SYNC_TOKEN")) {
        return {*fromEnv, false};
    }
    const auto credentials = shell::loadAllCredentials();
    if (!credentials) {
        return {};
    }
    const auto entry = credentials->find(std::string(dispatcherCredentialsKey));
    if (entry == credentials->end() || entry->second.matrixToken.empty()) {
        return {};
    }
    return {entry->second.matrixToken, true};
}

}  // namespace orvak::dispatcher
