/*
 * Turns queued requests into JSON records and back, and builds the JSON text of the messages a
 * slot receives. Reading is tolerant of absent parts but stops at the first field of the wrong
 * type, handing that error to the caller. The message builders fill a map and serialise it in one
 * go, leaving optional keys out instead of sending them empty.
 */
#include "dispatcher/event.h"

#include "base/json.h"

namespace orvak::dispatcher {

nlohmann::ordered_json toJson(const QueuedWork& work) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["evt"] = toJson(work.Evt);
    out["intent"] = work.Intent;
    return out;
}

Result<QueuedWork> queuedWorkFromJson(const nlohmann::json& value) {
    QueuedWork work;
    // A null value counts as a request with nothing set, so it succeeds with a default QueuedWork;
    // other non-objects fail below.
    if (value.is_null()) return work;
    if (!value.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type dispatcher.queuedWork",
                    json::kindName(value));
    }
    // An absent or null evt leaves the default event in place, while an array or a string is a
    // type error.
    if (const nlohmann::json* evt = json::findField(value, "evt");
        evt != nullptr && !evt->is_null()) {
        if (!evt->is_object()) return fail(json::typeError(*evt, "evt", "dispatcher.wakeupEvent"));
        auto event = events::wakeupEventFromJson(*evt);
        if (!event) return fail(event.error());
        work.Evt = std::move(*event);
    }
    if (auto intent = json::readField(value, "intent", work.Intent); !intent)
        return fail(intent.error());
    // toJson does not write this key; a writer that needs the id adds it itself, as encodeHandoffs
    // does.
    if (auto id = json::readField(value, "id", work.ID); !id) return fail(id.error());
    return work;
}

std::string dispatchMessage(const std::string& dispatcherUrl, const std::string& slotToken,
                            const std::string& matrixBotToken, const std::string& intent,
                            const WakeupEvent& event, const std::string& requestId) {
    nlohmann::json msg = nlohmann::json::object();
    msg["dispatcher_url"] = dispatcherUrl;
    msg["event"] = kEventDispatch;
    msg["intent"] = intent;
    msg["issue"] = event.Issue;
    msg["repo"] = event.Repo;
    msg["title"] = event.Title;
    msg["user"] = event.User;
    if (!slotToken.empty()) msg["forgejo_token"] = slotToken;
    if (!requestId.empty()) msg["request_id"] = requestId;
    if (!event.MatrixRoomID.empty()) {
        msg["matrix_room_id"] = event.MatrixRoomID;
        msg["matrix_source"] = true;
        if (!matrixBotToken.empty()) msg["matrix_bot_token"] = matrixBotToken;
    }
    return json::write(msg);
}

std::string stopMessage(const std::string& repo, int64_t issue) {
    nlohmann::json msg = nlohmann::json::object();
    msg["event"] = kEventStop;
    msg["issue"] = issue;
    msg["repo"] = repo;
    return json::write(msg);
}

Result<std::string> broadcastMessage(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return failText("invalid JSON");
    nlohmann::json msg = json::asFloat64Numbers(*parsed);
    // An event the body already names is kept, even a null one: {"event":"stop"} goes out as stop.
    if (!msg.contains("event")) msg["event"] = kEventBroadcast;
    return json::write(msg);
}

}  // namespace orvak::dispatcher
