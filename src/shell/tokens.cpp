/*
 * Resolves access tokens by trying sources in order and returning at the first non-empty one. The
 * resolvers share the lookup of the current slot's stored record, which goes from the working
 * directory to a slot name and from there to the credentials. Later sources are not touched once
 * an earlier one answers, so a set environment variable spares the file reads.
 */
#include "shell/tokens.h"

#include "shell/credentials.h"
#include "shell/env.h"
#include "shell/slot.h"
#include "shell/tea_config.h"

namespace orvak::shell {
namespace {

// The current slot's stored credentials; an empty record when there is no slot, no readable
// file or no entry.
SlotCredentials currentSlotCredentials() {
    const auto slot = currentSlotInfo();
    if (!slot || slot->name.empty()) {
        return {};
    }
    const auto credentials = loadAllCredentials();
    if (!credentials) {
        return {};
    }
    // The key is the slot's directory name as it stands, not its number.
    const auto entry = credentials->find(slot->name);
    // The record is returned by value because the loaded credentials end with this function.
    return entry == credentials->end() ? SlotCredentials{} : entry->second;
}

}  // namespace

Result<std::string> resolveToken(std::string_view host) {
    if (auto token = envValue("FORGEJO_TOKEN")) {
        return *token;
    }
    if (auto token = tokenFromTeaConfig(host); !token.empty()) {
        return token;
    }
    return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(std::string_view host) {
    if (auto token = envValue("FORGEJO_TOKEN")) {
        return *token;
    }
    // An empty token, whether from a missing record or an unfilled field, falls through to the tea
    // configuration.
    if (auto token = currentSlotCredentials().forgejoToken; !token.empty()) {
        return token;
    }
    if (auto token = tokenFromTeaConfig(host); !token.empty()) {
        return token;
    }
    return fail(
        "no Forgejo token found; set FORGEJO_TOKEN, run 'orvak forgejo provision --save', or "
        "configure tea");
}

Result<std::string> resolveMatrixToken() {
    if (auto token = envValue("MATRIX_TOKEN")) {
        return *token;
    }
    if (auto token = currentSlotCredentials().matrixToken; !token.empty()) {
        return token;
    }
    // Tried last, so a token stored for the slot wins over this variable.
    if (auto token = envValue("MATRIX_BOT_TOKEN")) {
        return *token;
    }
    return fail(
        "no Matrix token found; set MATRIX_TOKEN, run 'orvak matrix provision --save', or set "
        "MATRIX_BOT_TOKEN");
}

}  // namespace orvak::shell
