/*
 * Decides for each incoming request whether its handler runs, and turns a refusal into a response,
 * a counter increment and at most an occasional log line. The plain guard uses one verifier for
 * everything; the per-slot guard first asks the request which slot it speaks for and then picks
 * that slot's verifier. Both meet in checkWith and refuse, so counting and logging are the same on
 * either path. Slot verifiers are filled in before serving and read without a lock afterwards; the
 * counters are atomic and the log table has its own mutex.
 */
#include "trust/request_guard.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::trust {
namespace {

// Refusals from one source address are logged at most once in this many seconds.
constexpr std::int64_t kLogInterval = 60;
// Source addresses remembered for the log's rate limit; beyond it, refusals from new sources
// are counted but not logged until old entries age out.
constexpr std::size_t kMaxLoggedSources = 4096;

// The order fixes the meaning of each index in refused_: reasonIndex writes by it and
// refusalFamily reads by it.
constexpr std::array<Verdict, 4> kRefusals = {Verdict::Unsigned, Verdict::BadSignature,
                                              Verdict::Stale, Verdict::Replayed};

std::size_t reasonIndex(Verdict verdict) {
    for (std::size_t i = 0; i < kRefusals.size(); ++i) {
        if (kRefusals[i] == verdict) return i;
    }
    // A verdict outside the table is counted as a bad signature, the entry at index 1.
    return 1;
}

// The address part of "ip:port" or "[ip]:port".
std::string sourceAddress(const std::string& remote) {
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]", and then "::1" without the brackets. Dropping the port lets all
    // connections from one host share a log entry.
    const auto colon = remote.rfind(':');
    std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

net::ServerResponse refusal(Verdict verdict) {
    return net::ServerResponse::json(401,
                                     fmt::format("{{\"error\":\"{}\"}}\n", verdictName(verdict)));
}

}  // namespace

// startedAt_ is initialised by calling clock_, which works because clock_ is declared before it in
// the class; keep that order.
RequestGuard::RequestGuard(std::optional<WakeupKey> key, LogLine log,
                           std::function<std::int64_t()> clock)
    : log_(std::move(log)), clock_(std::move(clock)), startedAt_(clock_()) {
    if (key) verifier_ = std::make_unique<SignatureVerifier>(*key, startedAt_);
}

std::optional<net::ServerResponse> RequestGuard::check(const net::ServerRequest& request) {
    if (!verifier_) return std::nullopt;
    return checkWith(*verifier_, request);
}

std::optional<net::ServerResponse> RequestGuard::checkWith(SignatureVerifier& verifier,
                                                           const net::ServerRequest& request) {
    // Comes before verification because the signature covers the whole body, so a cut one would be
    // reported as a bad signature. This answer is neither counted nor logged as a refusal.
    if (request.bodyTruncated) return net::ServerResponse::text(413, "request body too large");
    const std::int64_t now = clock_();
    const Verdict verdict = verifier.verify(request, now);
    if (verdict == Verdict::Accepted) return std::nullopt;
    return refuse(request, verdict, now);
}

net::ServerResponse RequestGuard::refuse(const net::ServerRequest& request, Verdict verdict,
                                         std::int64_t now) {
    refused_[reasonIndex(verdict)].fetch_add(1, std::memory_order_relaxed);
    logRefusal(request, verdict, now);
    return refusal(verdict);
}

net::Handler RequestGuard::guard(net::Handler handler) {
    // The returned handler holds a bare `this`, so it must not be called after the guard is
    // destroyed.
    return [this, handler = std::move(handler)](const net::ServerRequest& request) {
        if (auto refused = check(request)) return std::move(*refused);
        return handler(request);
    };
}

void RequestGuard::verifySlotsWith(const KeyRing& ring, const std::vector<std::string>& slots) {
    if (!verifier_) return;
    slotRing_ = ring;
    for (const std::string& slot : slots) {
        // A slot whose key the ring cannot give gets no verifier; its requests then fail
        // slotKeyOutsideConfig as well and are refused as badly signed.
        if (auto key = ring.slotKey(slot)) {
            slotVerifiers_.emplace(slot, std::make_unique<SignatureVerifier>(*key, startedAt_));
        }
    }
}

std::optional<WakeupKey> RequestGuard::slotKeyOutsideConfig(const std::string& slot) const {
    if (!slotRing_) return std::nullopt;
    auto key = slotRing_->slotKey(slot);
    if (!key) return std::nullopt;
    return *key;
}

net::Handler RequestGuard::guardBySlot(SlotOf slotOf, net::Handler handler) {
    return [this, slotOf = std::move(slotOf),
            handler = std::move(handler)](const net::ServerRequest& request) {
        if (!verifier_) return handler(request);
        // Tested before slotOf runs, since that function may read the slot's name from the body.
        if (request.bodyTruncated) return net::ServerResponse::text(413, "request body too large");
        const std::optional<std::string> slot = slotOf(request);
        if (!slot) return net::ServerResponse::json(400, "{\"error\":\"no slot named\"}\n");
        std::optional<net::ServerResponse> refused;
        if (const auto known = slotVerifiers_.find(*slot); known != slotVerifiers_.end()) {
            refused = checkWith(*known->second, request);
        } else if (auto key = slotKeyOutsideConfig(*slot)) {
            SignatureVerifier once(*key, startedAt_);
            refused = checkWith(once, request);
        } else {
            // Only a slot key is held, and it is not this slot's: nothing can match.
            refused = refuse(request, Verdict::BadSignature, clock_());
        }
        if (refused) return std::move(*refused);
        return handler(request);
    };
}

net::MetricFamily RequestGuard::refusalFamily(std::string name) const {
    net::MetricFamily family{std::move(name),
                             "Requests refused for a missing, wrong, stale or replayed signature.",
                             net::MetricType::Counter,
                             {}};
    for (std::size_t i = 0; i < kRefusals.size(); ++i) {
        family.samples.push_back({{{"reason", std::string(verdictName(kRefusals[i]))}},
                                  static_cast<double>(refused_[i].load())});
    }
    return family;
}

void RequestGuard::logRefusal(const net::ServerRequest& request, Verdict verdict,
                              std::int64_t now) {
    if (!log_) return;
    const std::string source = sourceAddress(request.remoteAddress);
    std::uint64_t unlogged = 0;
    {
        std::lock_guard lock(logMu_);
        auto it = logged_.find(source);
        // For a line logged at 1000, refusals at 1010 and 1059 are only counted; one at 1060 is
        // logged again and mentions the 2 held back.
        if (it != logged_.end() && now - it->second.loggedAt < kLogInterval) {
            ++it->second.unlogged;
            return;
        }
        if (it == logged_.end()) {
            // The sweep over the whole table runs only when a new source meets a full table.
            // Entries old enough to be logged again can go, since they no longer hold anything
            // back.
            if (logged_.size() >= kMaxLoggedSources) {
                std::erase_if(logged_, [now](const auto& entry) {
                    return now - entry.second.loggedAt >= kLogInterval;
                });
                if (logged_.size() >= kMaxLoggedSources) return;
            }
            it = logged_.emplace(source, SourceLog{}).first;
        }
        unlogged = it->second.unlogged;
        it->second = SourceLog{now, 0};
    }
    std::string line = fmt::format("refused {} {} from {}: {}", request.method, quote(request.path),
                                   source, verdictName(verdict));
    if (unlogged > 0) {
        line += fmt::format(" ({} more refused from there in the last minute)", unlogged);
    }
    // Called after the mutex is released, so a slow log does not hold up other refusals. Calls can
    // therefore overlap, and log_ must cope with that.
    log_(line);
}

}  // namespace orvak::trust
