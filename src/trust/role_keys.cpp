/*
 * Derives role keys from the deployment key and decides which key a process holds. The find
 * functions take what the lookup in wakeup_key.cpp returns and wrap it in a KeyRing, which callers
 * then ask for a role's key. The ring tells its two kinds apart by whether its slot name is empty,
 * and fails a request its key can't answer.
 */
#include "trust/role_keys.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "trust/request_signature.h"

namespace orvak::trust {

WakeupKey deriveSlotKey(const WakeupKey& deployment, std::string_view slot) {
    std::string label(kSlotKeyLabel);
    // Slot "s1" gives the message "orvak/v1/slot-key/s1". The prefix differs from the dispatcher's
    // label, so no slot name can yield the dispatcher key.
    label.append(slot);
    return WakeupKey(keyedDigest(deployment, label));
}

WakeupKey deriveDispatcherKey(const WakeupKey& deployment) {
    return WakeupKey(keyedDigest(deployment, kDispatcherKeyLabel));
}

KeyRing KeyRing::ofDeployment(WakeupKey key, std::string source) {
    return KeyRing(key, "", std::move(source));
}

// `slot` must not be empty: an empty name marks a deployment ring, and slotKey would then derive
// from a slot key.
KeyRing KeyRing::ofSlot(std::string slot, WakeupKey key, std::string source) {
    return KeyRing(key, std::move(slot), std::move(source));
}

Result<WakeupKey> KeyRing::slotKey(std::string_view slot) const {
    if (holdsDeploymentKey()) return deriveSlotKey(key_, slot);
    if (slot == slot_) return key_;
    return fail("the key from {} is the slot key of {}, not of {}", source_, slot_, slot);
}

Result<WakeupKey> KeyRing::dispatcherKey() const {
    if (holdsDeploymentKey()) return deriveDispatcherKey(key_);
    return fail("the key from {} is the slot key of {}, not the deployment key", source_, slot_);
}

Result<WakeupKey> KeyRing::deploymentKey() const {
    if (holdsDeploymentKey()) return key_;
    return fail("the key from {} is the slot key of {}, not the deployment key", source_, slot_);
}

std::string defaultSlotKeyFile(std::string_view slot) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || slot.empty()) return "";
    return fmt::format("{}/.config/orvak/slot-keys/{}", home, slot);
}

Result<std::optional<KeyRing>> findSlotKeys(std::string_view slot) {
    if (slot.empty()) {
        return fail(
            "no slot name to find the slot's key for (run inside an orvak-slot-N "
            "worktree or pass --slot)");
    }
    auto own = findKey(
        KeyLookup{kSlotKeyEnv, kSlotKeyFileEnv, kSlotKeyCredential, defaultSlotKeyFile(slot)});
    // A malformed slot key ends the search here; falling back to the deployment key would hide the
    // bad setting.
    if (!own) return fail(own.error());
    if (*own) return KeyRing::ofSlot(std::string(slot), (*own)->key, (*own)->source);
    return findDeploymentKeys();
}

Result<std::optional<KeyRing>> findDeploymentKeys(const std::string& explicitFile) {
    auto found = findWakeupKey(explicitFile);
    if (!found) return fail(found.error());
    // No key configured is a success with an empty optional, distinct from the error above.
    if (!*found) return std::optional<KeyRing>{};
    return KeyRing::ofDeployment((*found)->key, (*found)->source);
}

}  // namespace orvak::trust
