#pragma once
// The dispatcher's recent activity: the last assignments, queued requests, frees, stops and
// refusals with their times, kept in memory for the status page.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"

namespace orvak::dispatcher {

/// How many entries the activity record keeps; the oldest goes first.
inline constexpr std::size_t kActivityKept = 100;

/// Kinds of activity entries.
inline constexpr std::string_view kActivityAssigned = "assigned";
inline constexpr std::string_view kActivityFollowUp = "follow-up";
inline constexpr std::string_view kActivityQueued = "queued";
inline constexpr std::string_view kActivityUpdated = "updated";
inline constexpr std::string_view kActivityFreed = "freed";
inline constexpr std::string_view kActivityStopped = "stopped";
inline constexpr std::string_view kActivityRefused = "refused";
inline constexpr std::string_view kActivityLost = "lost";

/// One thing that happened. Every text is as it came from outside (an intent, a user name): it is
/// shown as text, never as markup.
struct ActivityEntry {
    Time At;
    /// One of the kActivity* kinds.
    std::string Kind;
    /// The slot it concerns; empty when none (a queued or refused request).
    std::string Slot;
    /// The request's repository and issue; empty and 0 for a chat request.
    std::string Repo;
    int64_t Issue = 0;
    /// Who asked (forge login or chat user id), when known.
    std::string User;
    /// The intent's first line, or why a request was refused.
    std::string Detail;

    friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

/// The last kActivityKept entries; safe to use from any thread.
class ActivityLog {
public:
    /// `changed` is called after every record, outside the log's lock (may be empty).
    explicit ActivityLog(std::function<void()> changed = {}) : changed_(std::move(changed)) {}
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    /// Adds `entry`, dropping the oldest beyond kActivityKept.
    void record(ActivityEntry entry);
    /// The entries, newest first.
    std::vector<ActivityEntry> newestFirst() const;

private:
    const std::function<void()> changed_;
    mutable std::mutex mu_;
    std::deque<ActivityEntry> entries_;  // oldest first; guarded by mu_
};

/// The first line of `text`, trimmed, cut after `most` bytes (at a UTF-8 character boundary) with
/// "…" added when longer.
std::string firstLine(std::string_view text, std::size_t most = 200);

}  // namespace orvak::dispatcher
