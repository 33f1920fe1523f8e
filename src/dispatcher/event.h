#pragma once
// The documents that travel between the relay, the dispatcher and the slots: wakeup events, queued
// requests, and the dispatch, stop and broadcast messages sent to a slot's /wakeup.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "events/wakeup_event.h"

namespace orvak::dispatcher {

using events::kEventActionRun;
using events::kEventBroadcast;
using events::kEventDispatch;
using events::kEventIssueComment;
using events::kEventMatrixMessage;
using events::kEventPullRequestClosed;
using events::kEventStop;
using events::WakeupEvent;

/// The intent of a request that names none.
inline constexpr std::string_view kDefaultIntent = "(no specific instructions)";

/// A request waiting for a free slot: the event that carried it and the intent to hand over.
struct QueuedWork {
    WakeupEvent Evt;
    std::string Intent;
    /// The id the dispatcher gave the request when it first accepted it; kept in the state file
    /// (key "id" at the end of the record, left out when empty: requests of older state files
    /// have none) and sent to the slot as request_id.
    std::string ID;

    friend bool operator==(const QueuedWork&, const QueuedWork&) = default;
};

/// The record form of a queued request as GET /queue lists it: {"evt": ..., "intent": ...} (the
/// state file adds "id").
nlohmann::ordered_json toJson(const QueuedWork& work);

/// Reads a queued request from a decoded JSON value, with the rules of wakeupEventFromJson.
Result<QueuedWork> queuedWorkFromJson(const nlohmann::json& value);

/// The dispatch message for handing `intent` of `event` to a slot: a map written in key order.
/// `slotToken` is sent as forgejo_token when non-empty; the Matrix room (and `matrixBotToken`, when
/// non-empty) only for an event that came from a room; `requestId` as request_id when non-empty.
std::string dispatchMessage(const std::string& dispatcherUrl, const std::string& slotToken,
                            const std::string& matrixBotToken, const std::string& intent,
                            const WakeupEvent& event, const std::string& requestId = {});

/// The stop message for a slot working on `issue` of `repo`: {"event":"stop","issue":N,"repo":R}.
std::string stopMessage(const std::string& repo, int64_t issue);

/// The broadcast message for a request body: the JSON object re-encoded as a map (keys in byte
/// order, numbers as 64-bit floats), with "event":"broadcast" added when no `event` key is present.
/// Fails with "invalid JSON" when the body is not a JSON object (null included).
Result<std::string> broadcastMessage(std::string_view body);

}  // namespace orvak::dispatcher
