#include "dispatcher/status_events.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace orvak::dispatcher {
namespace {

// The first bytes of every stream: reconnect after 2 s when the stream breaks.
constexpr std::string_view kStreamStart = "retry: 2000\n\n";
constexpr std::string_view kHeartbeatLine = ": heartbeat\n\n";

}  // namespace

StatusEvents::StatusEvents(const ChangeSignal& changes, std::function<std::string()> statusJson,
                           std::chrono::milliseconds heartbeat)
    : changes_(changes),
      statusJson_(std::move(statusJson)),
      heartbeat_(heartbeat),
      follower_([this] { follow(); }) {}

StatusEvents::~StatusEvents() {
    stopping_ = true;
    follower_.join();
    std::lock_guard lock(mu_);
    for (const auto& stream : streams_) stream->end();
}

std::size_t StatusEvents::openStreams() {
    std::lock_guard lock(mu_);
    pruneLocked();
    return streams_.size();
}

net::ServerResponse StatusEvents::handleEvents(const net::ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        auto refused = net::ServerResponse::text(405, "method not allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    auto stream = std::make_shared<net::ServerStream>(kStatusStreamBuffer,
                                                      std::string(kHeartbeatLine), heartbeat_);
    {
        std::lock_guard lock(mu_);
        pruneLocked();
        if (streams_.size() >= kMaxStatusStreams) {
            auto busy = net::ServerResponse::text(503, "too many event streams");
            busy.headers.emplace_back("Retry-After", "5");
            return busy;
        }
        stream->push(std::make_shared<const std::string>(kStreamStart));
        stream->push(event());
        streams_.push_back(stream);
    }
    net::ServerResponse response;
    response.headers = {{"Content-Type", "text/event-stream; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.stream = std::move(stream);
    return response;
}

void StatusEvents::follow() {
    uint64_t seen = changes_.count();
    auto lastEvent = std::chrono::steady_clock::now() - kStatusEventInterval;
    while (!stopping_) {
        // Woken by a change, else every kStatusNudgeDelay to look for a stop or a nudge.
        const uint64_t now = changes_.waitPast(seen, kStatusNudgeDelay);
        const bool nudged = nudged_.exchange(false);
        if ((now == seen && !nudged) || stopping_) continue;
        // The changes that come until the next event is due are all in it.
        pauseUntil(lastEvent + kStatusEventInterval);
        if (stopping_) continue;
        seen = changes_.count();
        lastEvent = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        pruneLocked();
        if (streams_.empty()) continue;
        // Changes that came while the last event was made are all in this one.
        const auto next = event();
        for (const auto& stream : streams_) stream->push(next);
    }
}

void StatusEvents::pauseUntil(std::chrono::steady_clock::time_point until) const {
    // In short steps, so that a stop is not held up by a whole interval.
    constexpr std::chrono::milliseconds kStep{25};
    for (auto now = std::chrono::steady_clock::now(); now < until && !stopping_;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    }
}

std::shared_ptr<const std::string> StatusEvents::event() {
    return std::make_shared<const std::string>(
        fmt::format("event: status\nid: {}\ndata: {}\n\n", ++sent_, statusJson_()));
}

void StatusEvents::pruneLocked() {
    std::erase_if(streams_, [](const auto& stream) { return stream->ended(); });
}

}  // namespace orvak::dispatcher
