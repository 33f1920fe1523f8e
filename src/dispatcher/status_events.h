#pragma once
// GET /events of the status page: server-sent events, a "status" event (the whole report as JSON)
// after changes of the slots, the queue or the recent activity, at most one per
// kStatusEventInterval with the changes in between coalesced, a comment line as heartbeat when
// quiet, at most kMaxStatusStreams streams at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/change_signal.h"
#include "net/http_server.h"

namespace orvak::dispatcher {

/// At most this many event streams are open at once; another is answered 503.
inline constexpr std::size_t kMaxStatusStreams = 64;
/// A stream whose reader falls this many bytes behind is dropped.
inline constexpr std::size_t kStatusStreamBuffer = std::size_t{4} << 20;
/// A quiet stream gets a comment line this often, so that proxies and the browser keep it open.
inline constexpr std::chrono::seconds kStatusHeartbeat{15};
/// How soon a nudge is followed by an event, at the latest.
inline constexpr std::chrono::milliseconds kStatusNudgeDelay{200};
/// Events follow each other at least this far apart: a burst of changes costs a reader a few
/// whole reports a second, the last of which shows where the burst ended.
inline constexpr std::chrono::milliseconds kStatusEventInterval{250};

/// The event streams of one status page. Safe to use from any thread.
class StatusEvents {
public:
    /// `statusJson` makes the report's JSON as of now; `changes` counts the changes to follow.
    /// `heartbeat` is how often a quiet stream gets a comment line.
    StatusEvents(const ChangeSignal& changes, std::function<std::string()> statusJson,
                 std::chrono::milliseconds heartbeat = kStatusHeartbeat);
    /// Ends every stream and stops following changes.
    ~StatusEvents();
    StatusEvents(const StatusEvents&) = delete;
    StatusEvents& operator=(const StatusEvents&) = delete;

    /// GET /events: a text/event-stream answer whose first event is the status as of now, or 503
    /// "too many event streams" when kMaxStatusStreams are open.
    net::ServerResponse handleEvents(const net::ServerRequest& request);

    /// How many streams are open.
    std::size_t openStreams();

    /// Something the dispatcher does not count as a change (the relay registration) changed: an
    /// event follows within kStatusNudgeDelay.
    void nudge() { nudged_ = true; }

private:
    // Follows the changes and sends an event to every open stream after them, at most one per
    // kStatusEventInterval.
    void follow();
    // Sleeps until `until` or until the stop begins.
    void pauseUntil(std::chrono::steady_clock::time_point until) const;
    // The "status" event of the report as of now.
    std::shared_ptr<const std::string> event();
    // Drops the streams that have ended. Called with mu_ held.
    void pruneLocked();

    const ChangeSignal& changes_;
    const std::function<std::string()> statusJson_;
    const std::chrono::milliseconds heartbeat_;
    // Guards streams_ and serialises the events, so that every stream sees them in order.
    std::mutex mu_;
    std::vector<std::shared_ptr<net::ServerStream>> streams_;
    uint64_t sent_ = 0;  // the events made so far (the id of the last); guarded by mu_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> nudged_{false};
    std::thread follower_;  // last: started once everything it reads is set
};

}  // namespace orvak::dispatcher
