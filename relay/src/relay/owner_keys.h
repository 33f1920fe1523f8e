#pragma once
// The keys of the registrations' owners. The relay holds the deployment key; each slot's key and
// the dispatcher key are derived from it once, when first needed, and kept with a verifier that
// remembers the signatures it accepted (so that a captured registration cannot be sent again).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/http_server.h"
#include "relay/registration.h"
#include "trust/request_signature.h"
#include "trust/role_keys.h"

namespace orvak::relay {

/// Owners whose keys are kept; past it a key is derived for each use, and signatures of such
/// owners' registrations are not remembered against replay.
inline constexpr std::size_t kMaxKeptOwnerKeys = 4096;

/// Safe to use from any thread.
class OwnerKeys {
public:
    /// Without a ring (a relay started with --allow-unsigned-wakeups and no key) nothing is signed
    /// and every registration passes.
    explicit OwnerKeys(std::optional<trust::KeyRing> ring);
    OwnerKeys(const OwnerKeys&) = delete;
    OwnerKeys& operator=(const OwnerKeys&) = delete;

    /// Whether deliveries are signed (a ring is held).
    bool signing() const noexcept { return ring_.has_value(); }

    /// The key of `owner`: the slot key of its slot, or the dispatcher key; nothing without a
    /// ring. Fails when the ring holds no deployment key.
    Result<std::optional<trust::WakeupKey>> keyOf(const RegistrationOwner& owner);

    /// The verdict on `request`, which must be signed with `owner`'s key; Accepted without a
    /// ring.
    trust::Verdict verify(const RegistrationOwner& owner, const net::ServerRequest& request);

private:
    struct Owner {
        Owner(const trust::WakeupKey& ownerKey, std::int64_t notBefore)
            : key(ownerKey), verifier(ownerKey, notBefore) {}
        trust::WakeupKey key;
        trust::SignatureVerifier verifier;
    };
    // The kept entry of `owner`, or null.
    std::shared_ptr<Owner> kept(const RegistrationOwner& owner);
    // Keeps `entry` for `owner` while there is room (a first one made stays).
    void keep(const RegistrationOwner& owner, std::shared_ptr<Owner> entry);
    Result<trust::WakeupKey> derive(const RegistrationOwner& owner) const;

    const std::optional<trust::KeyRing> ring_;
    // The relay's start: registrations signed before it are refused, so that nothing accepted by
    // an earlier run can be sent again.
    const std::int64_t startedAt_ = trust::unixNow();
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Owner>> owners_;  // by slot ("": dispatcher)
};

}  // namespace orvak::relay
