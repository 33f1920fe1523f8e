#include "relay/fanout.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "net/http_client.h"

namespace orvak::relay {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Target {
    std::deque<std::shared_ptr<const std::string>> bodies;  // the head is the one being delivered
    std::size_t failedAttempts = 0;                         // of the head
    SteadyTime notBefore{};
    bool busy = false;
};

// Seconds with a unit for log lines ("1s", "0.05s").
std::string seconds(std::chrono::milliseconds wait) {
    return fmt::format("{}s", static_cast<double>(wait.count()) / 1000.0);
}

}  // namespace

struct Fanout::State {
    explicit State(FanoutOptions opts) : options(std::move(opts)), client(options.attemptTimeout) {}

    // Runs one worker until the fan-out stops.
    void work(std::size_t index);
    // A target whose head may be attempted now, taken round-robin; when none is ready, the time
    // the earliest back-off ends (if any).
    std::map<std::string, Target>::iterator pickLocked(SteadyTime now,
                                                       std::optional<SteadyTime>& wakeAt);
    // Records the outcome of an attempt at `url`'s head; the caller holds mu.
    void finishLocked(const std::string& url, const Result<net::HttpResponse>& answer);

    const FanoutOptions options;
    const net::HttpClient client;
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Target> targets;
    std::string lastPicked;
    std::size_t pending = 0;
    std::size_t inFlight = 0;
    std::vector<bool> attempting;  // per worker: waiting for an answer
    bool stopping = false;
    FanoutCounters counters;
};

std::map<std::string, Target>::iterator Fanout::State::pickLocked(
    SteadyTime now, std::optional<SteadyTime>& wakeAt) {
    wakeAt.reset();
    const auto start = targets.upper_bound(lastPicked);
    auto it = start;
    for (std::size_t seen = 0; seen < targets.size(); ++seen, ++it) {
        if (it == targets.end()) it = targets.begin();
        Target& target = it->second;
        if (target.busy || target.bodies.empty()) continue;
        if (target.notBefore <= now) return it;
        if (!wakeAt || target.notBefore < *wakeAt) wakeAt = target.notBefore;
    }
    return targets.end();
}

void Fanout::State::finishLocked(const std::string& url, const Result<net::HttpResponse>& answer) {
    const auto it = targets.find(url);
    Target& target = it->second;
    target.busy = false;
    std::string problem;
    if (!answer) {
        problem = answer.error().message();
    } else if (answer->status >= 300) {
        problem = fmt::format("HTTP {}", answer->status);
    }
    bool done = true;
    if (problem.empty()) {
        ++counters.delivered;
    } else if (stopping) {
        logf("relay: delivery to {} failed: {}", url, problem);
    } else if (target.failedAttempts < options.backoff.size()) {
        const auto wait = options.backoff[target.failedAttempts];
        ++target.failedAttempts;
        target.notBefore = std::chrono::steady_clock::now() + wait;
        ++counters.retried;
        done = false;
        logf("relay: delivery to {} failed: {}; retry {} in {}", url, problem,
             target.failedAttempts, seconds(wait));
    } else {
        ++counters.failed;
        logf("relay: delivery to {} failed: {}; giving up after {} attempts", url, problem,
             target.failedAttempts + 1);
    }
    if (done) {
        target.bodies.pop_front();
        target.failedAttempts = 0;
        --pending;
        if (target.bodies.empty()) targets.erase(it);
    }
}

void Fanout::State::work(std::size_t index) {
    std::unique_lock lock(mu);
    while (!stopping) {
        std::optional<SteadyTime> wakeAt;
        const auto it = pickLocked(std::chrono::steady_clock::now(), wakeAt);
        if (it == targets.end()) {
            if (wakeAt) {
                changed.wait_until(lock, *wakeAt);
            } else {
                changed.wait(lock);
            }
            continue;
        }
        const std::string url = it->first;
        lastPicked = url;
        it->second.busy = true;
        const std::shared_ptr<const std::string> body = it->second.bodies.front();
        ++inFlight;
        attempting[index] = true;
        lock.unlock();
        const auto answer = client.post(url, *body, {{"Content-Type", "application/json"}});
        lock.lock();
        --inFlight;
        attempting[index] = false;
        finishLocked(url, answer);
        changed.notify_all();
    }
}

Fanout::Fanout(FanoutOptions options) : state_(std::make_shared<State>(std::move(options))) {
    const std::size_t count = state_->options.workers == 0 ? 1 : state_->options.workers;
    state_->attempting.assign(count, false);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each worker shares ownership of the state, so one abandoned at shutdown stays safe.
        workers_.emplace_back([state = state_, i] { state->work(i); });
    }
}

Fanout::~Fanout() { shutdown(std::chrono::seconds(2)); }

std::size_t Fanout::enqueue(const std::vector<std::string>& urls, const std::string& body) {
    const auto shared = std::make_shared<const std::string>(body);
    std::size_t queued = 0;
    {
        std::lock_guard lock(state_->mu);
        for (const auto& url : urls) {
            auto& s = *state_;
            const auto existing = s.targets.find(url);
            const std::size_t forTarget =
                existing == s.targets.end() ? 0 : existing->second.bodies.size();
            if (s.stopping || s.pending >= s.options.maxPending ||
                forTarget >= s.options.maxPendingPerTarget) {
                ++s.counters.dropped;
                logf("relay: delivery to {} dropped: {}", url,
                     s.stopping ? "shutting down" : "too many pending deliveries");
                continue;
            }
            s.targets[url].bodies.push_back(shared);
            ++s.pending;
            ++queued;
        }
    }
    if (queued > 0) state_->changed.notify_all();
    return queued;
}

std::size_t Fanout::shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mu);
    if (state_->stopping) return 0;
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, grace, [this] { return state_->inFlight == 0; });
    const std::size_t abandoned = state_->inFlight;
    const std::size_t unsent = state_->pending - abandoned;
    if (unsent > 0)
        logf("relay: {} pending deliveries not sent (not kept across restarts)", unsent);
    if (abandoned > 0) logf("relay: abandoning {} deliveries under way", abandoned);
    // Idle workers leave their loop at once; those still waiting for an answer end on their own.
    const std::vector<bool> attempting = state_->attempting;
    lock.unlock();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (attempting[i]) {
            workers_[i].detach();
        } else {
            workers_[i].join();
        }
    }
    return abandoned;
}

FanoutCounters Fanout::counters() const {
    std::lock_guard lock(state_->mu);
    return state_->counters;
}

std::size_t Fanout::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending;
}

}  // namespace orvak::relay
