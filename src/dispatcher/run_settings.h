#pragma once
// Where `dispatcher run` finds the settings it does not take from its own flags alone: the forge
// host for token resolution and the two Matrix tokens.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::dispatcher {

/// The liveness settings of `dispatcher run`.
struct LivenessSettings {
    /// Time between two rounds of checks (--slot-check-interval).
    std::chrono::nanoseconds checkInterval;
    /// How long a busy slot may fail every check before it is lost (--slot-lost-after).
    std::chrono::nanoseconds lostAfter;
    /// Longest time a slot may stay busy; zero for no limit (--max-busy).
    std::chrono::nanoseconds maxBusy;
};

/// Reads the three flags' values (durations such as "30s", "10m", "8h"). The check interval must
/// be at least one second and the lost limit more than zero; an empty or zero --max-busy means no
/// limit. Fails with "invalid --<flag> {}: {}" (the value quoted, then what is wrong).
Result<LivenessSettings> livenessSettings(std::string_view checkInterval,
                                          std::string_view lostAfter, std::string_view maxBusy);

/// The forge host handed to the token resolver: `forgejoUrl` without a leading "https://", then
/// without a leading "http://"; whatever follows the host (a path, a trailing "/") stays.
std::string forgeHost(std::string_view forgejoUrl);

/// The credentials entry holding the dispatcher's own Matrix account.
inline constexpr std::string_view kDispatcherCredentialsKey = "orvak-dispatcher";

/// The Matrix bot token forwarded to agents: `flagValue` (the token of --matrix-bot-token or its
/// file), else MATRIX_BOT_TOKEN, else the content of $HOME/.config/orvak/matrix-bot-token trimmed
/// of white space; "" when none (a file that cannot be read counts as none).
std::string matrixBotToken(const std::string& flagValue);

/// The token of the embedded Matrix loop and whether it came from the credentials file.
struct MatrixSyncTokenSource {
    std::string token;
    bool fromCredentials = false;
};

/// `flagValue` (the token of --matrix-sync-token or its file), else MATRIX_SYNC_TOKEN, else the
/// non-empty `matrix_token` of the credentials entry "orvak-dispatcher" (a credentials file that
/// cannot be read counts as one without it).
MatrixSyncTokenSource matrixSyncToken(const std::string& flagValue);

}  // namespace orvak::dispatcher
