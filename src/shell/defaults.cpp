/*
 * Gives service addresses and related settings, each from an environment variable or else a
 * built-in default. Nothing is cached here, so each call looks its variable up again.
 */
#include "shell/defaults.h"

#include "shell/env.h"

namespace orvak::shell {
namespace {

std::string valueOr(const char* variable, const char* fallback) {
    return envValue(variable).value_or(fallback);
}

}  // namespace

std::string forgejoHost() { return valueOr("ORVAK_FORGEJO_HOST", "forgejo.olma.internal"); }

std::string forgejoBaseUrl() {
    // A URL that is set wins outright, scheme included; otherwise it is built from forgejoHost()
    // and so follows ORVAK_FORGEJO_HOST.
    return envValue("ORVAK_FORGEJO_URL").value_or("https://" + forgejoHost());
}

std::string relayUrl() { return valueOr("ORVAK_RELAY_URL", "https://relay.olma.internal"); }

std::string matrixHomeserver() {
    return valueOr("ORVAK_MATRIX_HOMESERVER", "https://matrix.olma.internal");
}

std::string matrixServerName() { return valueOr("ORVAK_MATRIX_SERVER_NAME", "olma.internal"); }

std::string sourcebotHost() { return valueOr("ORVAK_SOURCEBOT_HOST", "sourcebot.olma.internal"); }

// There is no default file: callers get an empty string when the variable gives no value.
std::string slotTokenFile() { return valueOr("ORVAK_SLOT_TOKEN_FILE", ""); }

std::string botEmailDomain() { return valueOr("ORVAK_BOT_EMAIL_DOMAIN", "bots.olma.internal"); }

}  // namespace orvak::shell
