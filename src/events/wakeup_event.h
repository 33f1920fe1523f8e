#pragma once
// The wakeup event: one forge or chat event as the relay delivers it to the dispatcher and the
// slots' listeners, with its JSON record form and reader.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvak::events {

/// Event types the relay and the dispatcher produce or act on.
inline constexpr std::string_view kEventIssueComment = "issue_comment";
inline constexpr std::string_view kEventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kEventActionRun = "action_run";
inline constexpr std::string_view kEventMatrixMessage = "matrix_message";
inline constexpr std::string_view kEventDispatch = "dispatch";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventBroadcast = "broadcast";

/// The largest issue number taken: 2^53 - 1, the largest integer that every JSON reader holds
/// exactly (a larger one may be read back as another issue).
inline constexpr int64_t kMaxIssueNumber = (int64_t{1} << 53) - 1;

/// Whether `issue` is 0 (no issue) or an issue number up to kMaxIssueNumber.
constexpr bool issueNumberInRange(int64_t issue) { return issue >= 0 && issue <= kMaxIssueNumber; }

/// One forge or chat event; fields in the order they are written.
struct WakeupEvent {
    std::string Event;
    std::string Repo;
    int64_t Issue = 0;
    std::string Title;
    std::string User;
    std::string Comment;
    std::string Branch;
    std::string Status;
    std::string MatrixRoomID;
    bool MatrixSource = false;

    friend bool operator==(const WakeupEvent&, const WakeupEvent&) = default;
};

/// The record form of an event: fields in declaration order, `event` and `repo` always, the others
/// left out when empty, 0 or false.
nlohmann::ordered_json toJson(const WakeupEvent& event);

/// The compact JSON text of the record form, without a trailing newline.
std::string writeWakeupEvent(const WakeupEvent& event);

/// Reads an event from a decoded JSON value: keys matched without regard to case, unknown keys
/// ignored, null read as the empty event; a value of the wrong type fails the whole document.
Result<WakeupEvent> wakeupEventFromJson(const nlohmann::json& value);

/// Parses one JSON document as an event (see wakeupEventFromJson).
Result<WakeupEvent> decodeWakeupEvent(std::string_view text);

}  // namespace orvak::events
