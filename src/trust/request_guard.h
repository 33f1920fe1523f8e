#pragma once
// The receiving side of signed requests: a check placed in front of each route that makes a
// service act, answering 401 to every request that is not signed with the service's wakeup key.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/http_server.h"
#include "net/metrics.h"
#include "trust/request_signature.h"
#include "trust/role_keys.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

/// Verifies requests before their handler sees them. A refused request is answered 401 with
/// {"error":"<reason>"}, counted, and logged at most once a minute per source address; its handler
/// never runs. Without a key (a service started with --allow-unsigned-wakeups) every request
/// passes. Safe to use from any thread; must outlive the routes it guards.
class RequestGuard {
public:
    using LogLine = std::function<void(std::string_view)>;

    /// `log` receives the refusal lines (without newline); `clock` gives Unix seconds. Signatures
    /// dated before the guard was made are refused as stale.
    RequestGuard(std::optional<WakeupKey> key, LogLine log,
                 std::function<std::int64_t()> clock = unixNow);
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    /// Whether requests are checked (a key is configured).
    bool enforcing() const noexcept { return verifier_ != nullptr; }

    /// Nothing when `request` may go on to its handler, else the refusal to send. A body cut at
    /// the route's cap cannot be verified and is answered 413.
    std::optional<net::ServerResponse> check(const net::ServerRequest& request);

    /// `handler` behind the check.
    net::Handler guard(net::Handler handler);

    /// Makes guardBySlot verify the requests for each slot of `slots` with that slot's key from
    /// `ring`, remembering their signatures against replay, and the requests for any other slot
    /// with that slot's key too (they are refused by their handler, so nothing is remembered).
    /// Call before serving; does nothing on a guard that does not enforce.
    void verifySlotsWith(const KeyRing& ring, const std::vector<std::string>& slots);

    /// Chooses the slot a request speaks for, from the request itself (a report naming its
    /// slot); nothing when it names none.
    using SlotOf = std::function<std::optional<std::string>(const net::ServerRequest&)>;

    /// `handler` behind a check with the key of the slot `slotOf` names: a request signed with
    /// another slot's key is refused as a bad signature. A request that names no slot is answered
    /// 400 `{"error":"no slot named"}`.
    net::Handler guardBySlot(SlotOf slotOf, net::Handler handler);

    /// The refusals so far as a counter family `name`, labelled by reason.
    net::MetricFamily refusalFamily(std::string name) const;

private:
    static constexpr std::size_t kReasons = 4;  // the Verdicts other than Accepted
    void logRefusal(const net::ServerRequest& request, Verdict verdict, std::int64_t now);

    std::optional<WakeupKey> slotKeyOutsideConfig(const std::string& slot) const;
    net::ServerResponse refuse(const net::ServerRequest& request, Verdict verdict,
                               std::int64_t now);
    std::optional<net::ServerResponse> checkWith(SignatureVerifier& verifier,
                                                 const net::ServerRequest& request);

    // Set before serving, read-only after: the ring other slots' keys are derived from, and one
    // verifier per configured slot.
    std::optional<KeyRing> slotRing_;
    std::unordered_map<std::string, std::unique_ptr<SignatureVerifier>> slotVerifiers_;
    const LogLine log_;
    const std::function<std::int64_t()> clock_;
    // When the guard was made (the service's start): signatures dated before it are refused.
    const std::int64_t startedAt_;
    std::unique_ptr<SignatureVerifier> verifier_;
    std::array<std::atomic<std::uint64_t>, kReasons> refused_{};

    std::mutex logMu_;
    // Per source address: when its last refusal was logged and how many were not logged since.
    struct SourceLog {
        std::int64_t loggedAt = 0;
        std::uint64_t unlogged = 0;
    };
    std::unordered_map<std::string, SourceLog> logged_;
};

}  // namespace orvak::trust
