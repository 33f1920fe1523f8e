/*
 * Turns the option strings of `dispatcher run` into checked durations, a forge host and two Matrix
 * tokens. The durations share one parser, which puts the flag's name into its error. Each token
 * lookup tries its sources in a fixed order and returns at the first hit, so the credentials file
 * or token file is read only when flag and environment gave nothing.
 */
#include "dispatcher/run_settings.h"

#include "base/duration.h"
#include "base/text.h"
#include "dispatcher/slot_watcher.h"
#include "shell/credentials.h"
#include "shell/env.h"
#include "sys/files.h"

namespace orvak::dispatcher {

namespace {

Result<std::chrono::nanoseconds> durationFlag(std::string_view flag, std::string_view value,
                                              std::chrono::nanoseconds least) {
    auto read = parseDuration(value);
    if (!read) {
        return fail("invalid --{} {}: expected a duration such as 30s, 10m or 8h", flag,
                    quote(value));
    }
    // The second test still refuses zero and negative durations if a caller passes a `least` of
    // zero or below.
    if (*read < least || read->count() <= 0) {
        return fail("invalid --{} {}: must be at least {}", flag, quote(value),
                    formatDuration(least));
    }
    return *read;
}

}  // namespace

// Checks the flags in parameter order and returns the first error, so later flags go unchecked
// until the earlier ones are right.
Result<LivenessSettings> livenessSettings(std::string_view checkInterval,
                                          std::string_view lostAfter, std::string_view maxBusy) {
    LivenessSettings settings{};
    auto interval = durationFlag("slot-check-interval", checkInterval, kMinSlotCheckInterval);
    if (!interval) return fail(interval.error());
    settings.checkInterval = *interval;
    auto lost = durationFlag("slot-lost-after", lostAfter, std::chrono::seconds{1});
    if (!lost) return fail(lost.error());
    settings.lostAfter = *lost;
    settings.maxBusy = std::chrono::nanoseconds{0};
    // Only an empty value or the exact text "0" means no limit; "0s" goes to durationFlag and
    // fails there.
    if (!maxBusy.empty() && maxBusy != "0") {
        auto limit = durationFlag("max-busy", maxBusy, std::chrono::seconds{1});
        if (!limit) return fail(limit.error());
        settings.maxBusy = *limit;
    }
    return settings;
}

std::string forgeHost(std::string_view forgejoUrl) {
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (hasPrefix(forgejoUrl, scheme)) {
            forgejoUrl.remove_prefix(scheme.size());
        }
    }
    return std::string(forgejoUrl);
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
    // Trimming keeps a line break at the end of the file out of the token.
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
    const auto entry = credentials->find(std::string(kDispatcherCredentialsKey));
    if (entry == credentials->end() || entry->second.matrixToken.empty()) {
        return {};
    }
    // The one return that sets fromCredentials, so a true flag implies a non-empty token.
    return {entry->second.matrixToken, true};
}

}  // namespace orvak::dispatcher
