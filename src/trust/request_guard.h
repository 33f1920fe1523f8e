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

#include "net/http_server.h"
#include "net/metrics.h"
#include "trust/request_signature.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {

/// Verifies requests before their handler sees them. A refused request is answered 401 with
/// {"error":"<reason>"}, counted, and logged at most once a minute per source address; its handler
/// never runs. Without a key (a service started with --allow-unsigned-wakeups) every request
/// passes. Safe to use from any thread; must outlive the routes it guards.
class RequestGuard {
public:
    using LogLine = std::function<void(std::string_view)>;

    /// `log` receives the refusal lines (without newline); `clock` gives Unix seconds.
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

    /// The refusals so far as a counter family `name`, labelled by reason.
    net::MetricFamily refusalFamily(std::string name) const;

private:
    static constexpr std::size_t kReasons = 4;  // the Verdicts other than Accepted
    void logRefusal(const net::ServerRequest& request, Verdict verdict, std::int64_t now);

    std::unique_ptr<SignatureVerifier> verifier_;
    const LogLine log_;
    const std::function<std::int64_t()> clock_;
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
