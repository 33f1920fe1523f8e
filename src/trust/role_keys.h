#pragma once
// Keys by role. The deployment key (`orvak wakeup-key create`) is kept only where the relay and
// the dispatcher run; every other key is derived from it, so that a slot host holds one key that
// signs reports about its own slot and messages to its own inbox, and nothing else:
//   slot key of slot S   = HMAC-SHA256(deployment key, "orvak/v1/slot-key/" S)
//   dispatcher key       = HMAC-SHA256(deployment key, "orvak/v1/dispatcher-key")
// The relay signs a delivery with the key of the registration's slot (the dispatcher key for the
// dispatcher's), the dispatcher signs messages to slot S with S's key, and accepts `agent done`
// for S only when it is signed with S's key.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

/// The label a slot key is derived with, followed by the slot's name.
inline constexpr std::string_view kSlotKeyLabel = "orvak/v1/slot-key/";
/// The label the dispatcher key is derived with.
inline constexpr std::string_view kDispatcherKeyLabel = "orvak/v1/dispatcher-key";

/// Environment variable holding a slot's own key (64 hex characters).
inline constexpr const char* kSlotKeyEnv = "ORVAK_SLOT_KEY";
/// Environment variable naming a file that holds a slot's own key.
inline constexpr const char* kSlotKeyFileEnv = "ORVAK_SLOT_KEY_FILE";
/// The name of a slot's key among systemd's credentials ($CREDENTIALS_DIRECTORY/slot-key).
inline constexpr const char* kSlotKeyCredential = "slot-key";

/// The key of slot `slot` derived from the deployment key.
WakeupKey deriveSlotKey(const WakeupKey& deployment, std::string_view slot);

/// The dispatcher key derived from the deployment key.
WakeupKey deriveDispatcherKey(const WakeupKey& deployment);

/// The keys a process holds: the deployment key, from which every role's key is derived, or the
/// key of one slot, which is that slot's key and nothing else.
class KeyRing {
public:
    /// A ring holding the deployment key.
    static KeyRing ofDeployment(WakeupKey key, std::string source);
    /// A ring holding slot `slot`'s own key.
    static KeyRing ofSlot(std::string slot, WakeupKey key, std::string source);

    /// Whether the deployment key is held (every role's key can be derived).
    bool holdsDeploymentKey() const noexcept { return slot_.empty(); }

    /// The key of slot `slot`: derived from the deployment key, or the slot key held when it is
    /// that slot's. Fails naming the slot whose key is held otherwise.
    Result<WakeupKey> slotKey(std::string_view slot) const;

    /// The dispatcher key, derived from the deployment key; fails when only a slot key is held.
    Result<WakeupKey> dispatcherKey() const;

    /// The deployment key itself; fails when only a slot key is held.
    Result<WakeupKey> deploymentKey() const;

    /// Where the key was found ("ORVAK_SLOT_KEY", "/etc/orvak/wakeup-key", ...).
    const std::string& source() const noexcept { return source_; }

private:
    KeyRing(WakeupKey key, std::string slot, std::string source)
        : key_(key), slot_(std::move(slot)), source_(std::move(source)) {}

    WakeupKey key_;
    std::string slot_;  // empty for the deployment key
    std::string source_;
};

/// Where a slot's own key is looked for without a setting: ~/.config/orvak/slot-keys/<slot>;
/// "" without HOME.
std::string defaultSlotKeyFile(std::string_view slot);

/// The keys of a process that acts for slot `slot` (its listener and its one-shot commands): its
/// own key from ORVAK_SLOT_KEY, the file named by ORVAK_SLOT_KEY_FILE,
/// $CREDENTIALS_DIRECTORY/slot-key or defaultSlotKeyFile(slot); else the deployment key as
/// findWakeupKey finds it (a single-host setup). Nothing when no key is configured; an error
/// naming the source when the one found is not a key, or when `slot` is empty.
Result<std::optional<KeyRing>> findSlotKeys(std::string_view slot);

/// The keys of a process that needs the deployment key (the relay, the dispatcher and their
/// commands), as findWakeupKey finds it with `explicitFile`.
Result<std::optional<KeyRing>> findDeploymentKeys(const std::string& explicitFile = {});

}  // namespace orvak::trust
