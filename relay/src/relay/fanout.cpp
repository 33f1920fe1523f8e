#include "relay/fanout.h"

#include "trust/request_signature.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "relay/delivery_queue.h"

namespace orvak::relay {
namespace {

constexpr std::size_t kListenerAnswerLimit = 64 * 1024;

// How much lower than the rest of the relay the workers run: a forge waits for the answer to its
// webhook (and the intake shares the processor with the deliveries), a listener does not.
constexpr int kWorkerNiceness = 10;

// Lowers the calling thread's scheduling priority (Linux sets it per thread); elsewhere, and when
// the system refuses, the thread runs as it is.
void yieldToIntake() {
#if defined(__linux__)
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNiceness);
#endif
}

// The target of a delivery: the listener's URL with the forge's delivery id added as the query
// parameter "delivery". It is part of the request target, which the signature covers, so that
// nobody between the relay and the listener can change it unseen.
std::string targetWithDeliveryId(const std::string& url, const std::string& deliveryId) {
    if (deliveryId.empty()) return url;
    const char separator = url.find('?') == std::string::npos ? '?' : '&';
    return url + separator + "delivery=" + net::queryEscape(deliveryId);
}

// Seconds with a unit for log lines ("1s", "0.05s").
std::string seconds(std::chrono::milliseconds wait) {
    return fmt::format("{}s", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

struct Fanout::State {
    State(FanoutOptions opts, Store& s, Clock c)
        : options(std::move(opts)), store(s), clock(std::move(c)), queue(options.perTarget) {}

    // Runs one worker until the fan-out stops.
    void work(std::size_t index);
    // Records the outcome of an attempt; the caller holds mu.
    void finishLocked(const DeliveryQueue::Attempt& attempt,
                      const Result<net::HttpResponse>& answer);
    // Removes a delivery from the queue and the store; the caller holds mu.
    void removeLocked(const DeliveryQueue::Attempt& attempt);
    // Workers waiting for an answer; the caller holds mu.
    std::size_t underWayLocked() const {
        return static_cast<std::size_t>(std::count(attempting.begin(), attempting.end(), true));
    }

    const FanoutOptions options;
    Store& store;  // outlives every use: shutdown joins the workers
    const Clock clock;
    std::mutex mu;
    std::condition_variable changed;
    DeliveryQueue queue;
    std::vector<bool> attempting;  // per worker: waiting for an answer
    bool stopping = false;
    StopSignal cancel;  // ends the calls under way once the grace of a shutdown has passed
    FanoutCounters counters;
};

void Fanout::State::removeLocked(const DeliveryQueue::Attempt& attempt) {
    std::vector<int64_t> events;
    if (queue.remove(attempt)) events.push_back(attempt.delivery.eventId);
    store.removeDeliveries({attempt.delivery.id}, std::move(events));
}

void Fanout::State::finishLocked(const DeliveryQueue::Attempt& attempt,
                                 const Result<net::HttpResponse>& answer) {
    const StoredDelivery& delivery = attempt.delivery;
    std::string problem;
    if (!answer) {
        problem = answer.error().message();
    } else if (answer->status >= 300) {
        problem = fmt::format("HTTP {}", answer->status);
    }
    if (problem.empty()) {
        ++counters.delivered;
        removeLocked(attempt);
        return;
    }
    const std::size_t attempts = attempt.failures + 1;
    if (clock() - delivery.received >= options.giveUpAfter || options.backoff.empty()) {
        ++counters.failed;
        logf("relay: delivery {} to {} failed: {}; giving up after {} attempts",
             quote(delivery.webhook), delivery.target, problem, attempts);
        removeLocked(attempt);
        return;
    }
    const auto wait = options.backoff[std::min(attempt.failures, options.backoff.size() - 1)];
    ++counters.retried;
    queue.failed(attempt, std::chrono::steady_clock::now() + wait);
    logf("relay: delivery {} to {} failed: {}; retry {} in {}", quote(delivery.webhook),
         delivery.target, problem, attempts, seconds(wait));
}

void Fanout::State::work(std::size_t index) {
    yieldToIntake();
    // The worker's own connections, kept from one delivery to the next.
    const net::HttpClient client = net::HttpClient(options.attemptTimeout, &cancel)
                                       .keepingConnections(options.keptConnections);
    std::unique_lock lock(mu);
    while (!stopping) {
        auto attempt = queue.take(std::chrono::steady_clock::now());
        if (!attempt) {
            if (const auto wakeAt = queue.nextRetry()) {
                changed.wait_until(lock, *wakeAt);
            } else {
                changed.wait(lock);
            }
            continue;
        }
        attempting[index] = true;
        lock.unlock();
        net::HttpRequest request{
            "POST",
            targetWithDeliveryId(attempt->delivery.target, attempt->delivery.webhook),
            {{"Content-Type", "application/json"}},
            *attempt->delivery.body,
            {},
            {}};
        // A listener's answer is read for its status: its body is cut at kListenerAnswerLimit,
        // and a redirect is a failed delivery, never followed (a registration must not make the
        // relay post events to another address).
        request.bodyLimit = kListenerAnswerLimit;
        request.cutLongBody = true;
        request.followRedirects = false;
        // The forge's delivery id goes with the event, so that a listener that acted on it
        // before can tell a delivery sent again: in the signed target (above) and, for listeners
        // that read only that, in the forge's header.
        if (!attempt->delivery.webhook.empty()) {
            request.headers.emplace_back("X-Forgejo-Delivery", attempt->delivery.webhook);
        }
        const auto answer = [&]() -> Result<net::HttpResponse> {
            if (!options.keyFor) return client.send(request);
            const auto key = options.keyFor(attempt->delivery.target);
            if (!key) return fail(key.error());
            trust::signRequest(*key ? &**key : nullptr, request);
            return client.send(request);
        }();
        lock.lock();
        attempting[index] = false;
        // After shutdown the delivery stays stored as it is: the next start sends it (again).
        if (stopping) break;
        finishLocked(*attempt, answer);
        changed.notify_all();
    }
    changed.notify_all();
}

Fanout::Fanout(FanoutOptions options, Store& store, Clock clock)
    : state_(std::make_shared<State>(std::move(options), store, std::move(clock))) {
    const std::size_t count = state_->options.workers == 0 ? 1 : state_->options.workers;
    state_->attempting.assign(count, false);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each worker shares ownership of the state.
        workers_.emplace_back([state = state_, i] { state->work(i); });
    }
}

Fanout::~Fanout() { shutdown(std::chrono::seconds(2)); }

void Fanout::resume(std::vector<StoredDelivery> deliveries) {
    if (deliveries.empty()) return;
    {
        std::lock_guard lock(state_->mu);
        state_->counters.resumed += deliveries.size();
        for (auto& delivery : deliveries) state_->queue.add(std::move(delivery));
    }
    state_->changed.notify_all();
}

Result<Fanout::Accepted> Fanout::accept(const std::string& webhook, const std::string& lane,
                                        std::vector<std::string> targets, std::string body,
                                        const std::string& digest) {
    if (targets.empty()) return Accepted{};
    auto& s = *state_;
    {
        // Reserved now so that requests storing at the same time cannot pass the bound together.
        std::lock_guard lock(s.mu);
        if (auto full = s.queue.reserve(targets, body.size(), s.options.maxBytesPerTarget);
            !full.empty()) {
            ++s.counters.refused;
            return Accepted{0, std::move(full), false};
        }
    }
    const TimePoint received = s.clock();
    auto added = s.store.addEvent(webhook, lane, body, received, targets, digest);
    {
        std::lock_guard lock(s.mu);
        if (!added || added->duplicate) {
            for (const auto& target : targets) {
                s.queue.release(target, storedBytes(body.size(), target));
            }
            if (!added) return fail(added.error());
            Accepted duplicate;
            duplicate.duplicate = true;
            return duplicate;
        }
        const auto shared = std::make_shared<const std::string>(std::move(body));
        for (std::size_t i = 0; i < targets.size(); ++i) {
            s.queue.add(StoredDelivery{added->deliveryIds[i], added->eventId, std::move(targets[i]),
                                       lane, webhook, shared, received});
        }
    }
    s.changed.notify_all();
    return Accepted{added->deliveryIds.size(), "", false};
}

std::size_t Fanout::flush(const std::string& target) {
    std::size_t flushed = 0;
    {
        std::lock_guard lock(state_->mu);
        flushed = state_->queue.flush(target);
    }
    if (flushed > 0) state_->changed.notify_all();
    return flushed;
}

std::size_t Fanout::shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mu);
    if (state_->stopping) return 0;
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, grace, [this] { return state_->underWayLocked() == 0; });
    const std::size_t abandoned = state_->underWayLocked();
    const std::size_t kept = state_->queue.size();
    if (kept > 0) logf("relay: {} pending deliveries kept for the next start", kept);
    if (abandoned > 0) logf("relay: abandoning {} deliveries under way", abandoned);
    lock.unlock();
    // Idle workers leave their loop at once; calls still waiting for an answer are cancelled and
    // end within about 100 ms.
    state_->cancel.requestStop();
    for (auto& worker : workers_) worker.join();
    return abandoned;
}

FanoutCounters Fanout::counters() const {
    std::lock_guard lock(state_->mu);
    return state_->counters;
}

std::size_t Fanout::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
}

}  // namespace orvak::relay
