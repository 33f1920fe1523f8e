/*
 * Turns the outcome of a key search into what a service or a one-shot command works with, and a
 * peer's 401 into an error a user can act on. Services go through keysOf, where an absent key is
 * an error unless unsigned requests are allowed; commands take absence as a normal result and send
 * unsigned. On both paths a failed search is passed on as a failure, so a broken setting is not
 * mistaken for a missing one.
 */
#include "trust/key_settings.h"

#include "trust/request_signature.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvak::trust {

namespace {

Result<ServiceKeys> keysOf(Result<std::optional<KeyRing>> found, bool allowUnsigned) {
    // Tested before `allowUnsigned`, so the flag excuses an absent key but not a failed search.
    if (!found) return fail(found.error());
    if (!*found && !allowUnsigned) {
        return fail(
            "no wakeup key configured: {}; or pass --{} to accept unsigned requests "
            "(a trusted single-host setup only)",
            wakeupKeySettingsHint(), kAllowUnsignedFlag);
    }
    return ServiceKeys{std::move(*found), !allowUnsigned};
}

}  // namespace

Result<ServiceKeys> serviceKeys(bool allowUnsigned, const std::string& explicitFile) {
    return keysOf(findDeploymentKeys(explicitFile), allowUnsigned);
}

Result<ServiceKeys> slotServiceKeys(std::string_view slot, bool allowUnsigned) {
    return keysOf(findSlotKeys(slot), allowUnsigned);
}

std::string unsignedWarning() {
    return fmt::format(
        "warning: --{}: requests that make this service act are not authenticated; anyone who "
        "can reach it can trigger agents",
        kAllowUnsignedFlag);
}

CommandKey slotCommandKey(std::string_view slot) {
    auto found = findSlotKeys(slot);
    if (!found) return fail(found.error());
    // Success holding an empty optional, unlike the service path: the command goes on without a
    // signature.
    if (!*found) return std::optional<WakeupKey>{};
    auto key = (*found)->slotKey(slot);
    if (!key) return fail(key.error());
    return std::optional<WakeupKey>{*key};
}

CommandKey dispatcherCommandKey() {
    auto found = findDeploymentKeys();
    if (!found) return fail(found.error());
    if (!*found) return std::optional<WakeupKey>{};
    auto key = (*found)->dispatcherKey();
    if (!key) return fail(key.error());
    return std::optional<WakeupKey>{*key};
}

std::optional<Error> signatureRefusal(const net::HttpResponse& response, std::string_view receiver,
                                      std::string_view whose, bool wasSigned) {
    if (response.status != 401) return std::nullopt;
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    // A body that is not JSON parses to a discarded value, since exceptions are turned off, and
    // fails is_object(). contains() must precede operator[], which on a const object requires the
    // key to exist.
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) {
        return std::nullopt;
    }
    const std::string reason = body["error"].get<std::string>();
    // Only the reasons a guard gives are shown: the text comes from the peer.
    if (reason != verdictName(Verdict::Unsigned) && reason != verdictName(Verdict::BadSignature) &&
        reason != verdictName(Verdict::Stale) && reason != verdictName(Verdict::Replayed)) {
        return std::nullopt;
    }
    if (!wasSigned) {
        return Error(
            fmt::format("the {} refused the request: {} — this command found no wakeup "
                        "key ({})",
                        receiver, reason, wakeupKeySettingsHint()));
    }
    return Error(fmt::format("the {0} refused the request: {1} — is {2} wakeup key the {0}'s?",
                             receiver, reason, whose));
}

}  // namespace orvak::trust
