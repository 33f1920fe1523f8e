#pragma once
// The documents that travel between the relay, the dispatcher and the slots: wakeup events, queued
// requests, and the dispatch, stop and broadcast messages sent to a slot's /wakeup.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvak::dispatcher {

/// Event types the dispatcher produces or acts on.
inline constexpr std::string_view eventIssueComment = "issue_comment";
inline constexpr std::string_view eventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view eventActionRun = "action_run";
inline constexpr std::string_view eventMatrixMessage = "matrix_message";
inline constexpr std::string_view eventDispatch = "dispatch";
inline constexpr std::string_view eventStop = "stop";
inline constexpr std::string_view eventBroadcast = "broadcast";

/// The intent of a request that names none.
inline constexpr std::string_view defaultIntent = "(no specific instructions)";

/// One forge or chat event, as the relay delivers it.
struct wakeupEvent {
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

    friend bool operator==(const wakeupEvent&, const wakeupEvent&) = default;
};

/// A request waiting for a free slot: the event that carried it and the intent to hand over.
struct queuedWork {
    wakeupEvent Evt;
    std::string Intent;

    friend bool operator==(const queuedWork&, const queuedWork&) = default;
};

/// The record form of an event: fields in declaration order, `repo` always, the others left out
/// when empty, 0 or false.
nlohmann::ordered_json toJson(const wakeupEvent& event);

/// The record form of a queued request: {"evt": ..., "intent": ...}.
nlohmann::ordered_json toJson(const queuedWork& work);

/// Reads an event from a decoded JSON value: keys matched without regard to case, unknown keys
/// ignored, null read as the empty event; a value of the wrong type fails the whole document.
Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& value);

/// Parses one JSON document as an event (see wakeupEventFromJson).
Result<wakeupEvent> decodeWakeupEvent(std::string_view text);

/// Reads a queued request from a decoded JSON value, with the rules of wakeupEventFromJson.
Result<queuedWork> queuedWorkFromJson(const nlohmann::json& value);

/// The dispatch message for handing `intent` of `event` to a slot: a map written in key order.
/// `slotToken` is sent as forgejo_token when non-empty; the Matrix room (and `matrixBotToken`, when
/// non-empty) only for an event that came from a room.
std::string dispatchMessage(const std::string& dispatcherURL, const std::string& slotToken,
                            const std::string& matrixBotToken, const std::string& intent,
                            const wakeupEvent& event);

/// The stop message for a slot working on `issue` of `repo`: {"event":"stop","issue":N,"repo":R}.
std::string stopMessage(const std::string& repo, int64_t issue);

/// The broadcast message for a request body: the JSON object re-encoded as a map (keys in byte
/// order, numbers as 64-bit floats), with "event":"broadcast" added when no `event` key is present.
/// Fails with "invalid JSON" when the body is not a JSON object (null included).
Result<std::string> broadcastMessage(std::string_view body);

}  // namespace orvak::dispatcher
