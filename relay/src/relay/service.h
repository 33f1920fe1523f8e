#pragma once
// The relay's HTTP interface: registrations, Forgejo webhooks, health and counters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "net/http_server.h"
#include "relay/clock.h"
#include "relay/delivery_ids.h"
#include "relay/fanout.h"
#include "relay/log_limiter.h"
#include "relay/owner_keys.h"
#include "relay/registry.h"
#include "relay/store.h"
#include "relay/target_rules.h"
#include "trust/role_keys.h"

namespace orvak::relay {

/// Largest webhook body accepted (413 beyond).
inline constexpr std::size_t kMaxWebhookBytes = 10 * 1024 * 1024;
/// Largest registration body accepted (413 beyond).
inline constexpr std::size_t kMaxRegistrationBytes = 64 * 1024;

/// Everything the service is built from.
struct ServiceOptions {
    /// The webhook secret; empty means webhooks are accepted unsigned.
    std::string secret;
    /// The token POST and DELETE /register must carry as "Authorization: Bearer <token>"; empty
    /// means registration is open to anyone who reaches the relay.
    std::string registerToken;
    /// The JSON state file of earlier versions: the store is the database beside it
    /// (storePathFor), which imports it once.
    std::string stateFile;
    /// The registrations' expiry and limit (their clock is replaced by `clock`).
    RegistryOptions registry;
    /// The deliveries; their keys (FanoutOptions::keyFor) are the owners' of the targets.
    FanoutOptions fanout;
    /// The deployment key: a registration must be signed with the key of the slot it names (the
    /// dispatcher key when it names none), and deliveries are signed with that key. Nothing: all
    /// unsigned.
    std::optional<trust::KeyRing> keys;
    /// Whether registrations must be signed (false with --allow-unsigned-wakeups: a key, when
    /// held, still signs the deliveries).
    bool verifyRegistrations = true;
    /// The destinations registrations may name.
    TargetRules targets;
    /// How long a delivery id is remembered (the ids of accepted webhooks are read back from the
    /// store at start, so a restart forgets none of them).
    std::chrono::seconds deliveryIdWindow = std::chrono::hours(24 * 7);
    Clock clock = systemClock();
    /// For tests: runs before each commit of the store (StoreOptions::beforeCommit).
    std::function<Result<void>()> beforeStoreCommit;
};

/// The relay: routes `/register` (POST, DELETE), `/forgejo` (POST), `/healthz` and `/stats`
/// (GET) on a server, keeps the registrations and delivers converted events in the background.
class Service {
public:
    /// Builds the service and queues the deliveries the store still holds; fails when the store
    /// cannot be opened or read.
    static Result<std::unique_ptr<Service>> open(ServiceOptions options);

    Service(ServiceOptions options, std::unique_ptr<Store> store,
            std::unique_ptr<Registry> registry);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Registers the routes on `server` (one table; a new route is one more entry there).
    void installRoutes(net::HttpServer& server);

    /// Stops delivering (see Fanout::shutdown); returns the attempts abandoned.
    std::size_t shutdown(std::chrono::milliseconds grace) { return fanout_.shutdown(grace); }

    /// POST and DELETE /register.
    net::ServerResponse handleRegister(const net::ServerRequest& request);
    /// POST /forgejo.
    net::ServerResponse handleForgejo(const net::ServerRequest& request);
    /// GET /stats: the counters as a JSON object.
    net::ServerResponse handleStats(const net::ServerRequest& request);

    /// The document /stats answers: webhooks by outcome, deliveries, pending and registrations.
    nlohmann::json stats() const;

    /// The registrations.
    Registry& registry() { return *registry_; }
    /// The deliveries.
    Fanout& fanout() { return fanout_; }

private:
    // Whether a /register request carries the registration token (always, when none is set).
    bool authorized(const net::ServerRequest& request) const;

    // Refuses a webhook: counts it under `reason`, logs it (rate-limited) and answers `status`
    // with `message`.
    net::ServerResponse refuse(const net::ServerRequest& request, std::string_view reason,
                               int status, std::string_view message);

    // Why a webhook that passed the checks gives no delivery.
    enum class Ignored { NoEventHeader, UnknownEvent, OtherAction, NoListener };
    static constexpr std::size_t kIgnoredReasons = 4;

    // Answers a webhook nothing is done with: counts it under `reason`, logs `why` (rate-limited)
    // and answers 200 "ignored: <why>".
    net::ServerResponse ignore(const net::ServerRequest& request, Ignored reason,
                               const std::string& why);

    struct Counters {
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> accepted{0};
        std::atomic<uint64_t> ignored[kIgnoredReasons] = {};
        std::atomic<uint64_t> duplicates{0};
        std::atomic<uint64_t> refusedMissingSignature{0};
        std::atomic<uint64_t> refusedBadSignature{0};
        std::atomic<uint64_t> refusedMalformed{0};
        std::atomic<uint64_t> refusedContentType{0};
        std::atomic<uint64_t> storeErrors{0};
        std::atomic<uint64_t> unauthorizedRegistrations{0};
        std::atomic<uint64_t> refusedRegistrations{0};
    };

    // The fan-out's options with the keys of the targets' owners.
    FanoutOptions withOwnerKeys(FanoutOptions options);

    // Answers a registration request that is refused before anything is changed: counts it,
    // logs `why` and answers `status` with `message`.
    net::ServerResponse refuseRegistration(const net::ServerRequest& request,
                                           const std::string& why, net::ServerResponse answer);

    const std::string secret_;
    const std::string registerToken_;
    const bool verifyRegistrations_;
    const TargetRules targets_;
    OwnerKeys ownerKeys_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Registry> registry_;
    RecentDeliveries deliveries_;
    Counters counters_;
    LogLimiter logLimiter_;
    Fanout fanout_;  // last: its workers stop before the rest goes
};

}  // namespace orvak::relay
