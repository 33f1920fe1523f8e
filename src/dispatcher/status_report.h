#pragma once
// What the status page, its event stream and `dispatcher status` show: the slots, the queue, the
// recent activity, the repository, uptime, relay registration and version, at one moment, and its
// JSON form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/activity.h"
#include "dispatcher/view.h"

namespace orvak::dispatcher {

/// The queue shows at most this many requests (the oldest); queue_length counts them all.
inline constexpr std::size_t kQueueShown = 200;

/// The relay registration as last reported; safe to use from any thread.
class RelayStatus {
public:
    /// `changed` is called after every report, outside the lock (may be empty).
    explicit RelayStatus(std::function<void()> changed = {}) : changed_(std::move(changed)) {}
    RelayStatus(const RelayStatus&) = delete;
    RelayStatus& operator=(const RelayStatus&) = delete;

    struct Reading {
        /// "not registered", "registered", "refresh failed" or "was gone; registered again".
        std::string State{"not registered"};
        /// When it came to be (the zero time before any report).
        Time Since;
        /// The last failure's text, when the state is "refresh failed".
        std::string Error;
    };

    /// The registration succeeded at `at`.
    void registered(Time at);
    /// A refresh succeeded at `at`: the state stays as it is unless the last refresh failed.
    void refreshed(Time at);
    /// A refresh at `at` found the registration gone at the relay and made it again.
    void registeredAgain(Time at);
    /// A refresh failed at `at` with `error`.
    void failed(Time at, std::string error);
    Reading read() const;

private:
    const std::function<void()> changed_;
    mutable std::mutex mu_;
    Reading reading_;  // guarded by mu_
};

/// The parts of the report that are fixed when the dispatcher starts.
struct StatusSettings {
    /// The forge's base URL, for links to issues and pull requests; no links when empty.
    std::string forgeUrl;
    /// The relay base URL.
    std::string relayUrl;
    /// When the dispatcher started.
    Time startedAt;
};

/// One slot as the report shows it.
struct SlotRow {
    std::string Name;
    std::string State;
    std::string Repo;
    int64_t Issue = 0;
    /// The chat room of a chat request, the requester and the intent's first line, when known.
    std::string Room;
    std::string User;
    std::string Intent;
    int64_t OpenedPR = 0;
    /// When the current assignment was made; zero when free.
    Time BusySince;
    Time LastSeen;
};

/// One queued request as the report shows it.
struct QueueRow {
    std::size_t Position = 0;
    std::string Repo;
    int64_t Issue = 0;
    std::string User;
    std::string Room;
    std::string Intent;
    /// When it was queued; zero when unknown (restored from the state file).
    Time QueuedAt;
};

/// Everything shown, at `Now`.
struct StatusReport {
    std::string Repository;
    std::string Version;
    std::string ForgeUrl;
    Time StartedAt;
    Time Now;
    std::string RelayUrl;
    RelayStatus::Reading Relay;
    std::vector<SlotRow> Slots;
    std::size_t QueueLength = 0;
    /// The first kQueueShown queued requests, oldest first.
    std::vector<QueueRow> Queue;
    /// Newest first.
    std::vector<ActivityEntry> Activity;
};

/// The program's version.
std::string_view orvakVersion();

/// The report of `view` and `activity` (newest first) at `now`.
StatusReport makeStatusReport(const std::string& repository, const StatusSettings& settings,
                              const RelayStatus::Reading& relay, const DispatcherView& view,
                              std::vector<ActivityEntry> activity, Time now);

/// The report as one compact JSON object (the data of every status event and of GET /status):
/// repository, version, forge_url, started_at, now, uptime_seconds, relay {url, state, since,
/// error}, slots [...], queue_length, queue [...], activity [...]; durations in whole seconds.
/// <, > and & are written escaped, so the text is safe inside HTML too.
std::string statusJson(const StatusReport& report);

/// The whole seconds from `from` to `to`; 0 when `from` is the zero time or after `to`.
int64_t secondsBetween(const Time& from, const Time& to);

/// A duration in words, largest two units: "just now", "45 seconds", "1 minute", "3 hours 5
/// minutes", "2 days 1 hour".
std::string durationInWords(int64_t seconds);

}  // namespace orvak::dispatcher
