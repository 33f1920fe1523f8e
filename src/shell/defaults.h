#pragma once
// Deployment defaults: values compiled into the program that a deployment may override through an
// environment variable (counted only when non-empty). Each call reads the environment afresh, so
// help texts show the value in force.

#include <string>

namespace orvak::shell {

/// The Forgejo host name: ORVAK_FORGEJO_HOST, else "forgejo.olma.internal".
std::string forgejoHost();

/// The forge base URL: ORVAK_FORGEJO_URL, else "https://" followed by forgejoHost().
std::string forgejoBaseUrl();

/// The webhook relay base URL: ORVAK_RELAY_URL, else "https://relay.olma.internal".
std::string relayUrl();

/// The Matrix homeserver base URL: ORVAK_MATRIX_HOMESERVER, else "https://matrix.olma.internal".
std::string matrixHomeserver();

/// The Matrix server name: ORVAK_MATRIX_SERVER_NAME, else "olma.internal".
std::string matrixServerName();

/// The Sourcebot host name: ORVAK_SOURCEBOT_HOST, else "sourcebot.olma.internal".
std::string sourcebotHost();

/// The e-mail domain of bot accounts: ORVAK_BOT_EMAIL_DOMAIN, else "bots.olma.internal".
std::string botEmailDomain();

/// The file of per-slot Forgejo tokens for `dispatcher run`: ORVAK_SLOT_TOKEN_FILE, else none.
std::string slotTokenFile();

/// The token prefix of the Matrix Authentication Service's compatibility tokens.
inline constexpr const char* kMasTokenPrefix = "mct_";

/// The chat-bot program named in the dispatcher's `--matrix-sync-token` help.
inline constexpr const char* kMatrixBotProgram = "orvak-matrix-bot";

}  // namespace orvak::shell
