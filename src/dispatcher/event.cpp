#include "dispatcher/event.h"

#include "base/json.h"

namespace orvak::dispatcher {

nlohmann::ordered_json toJson(const wakeupEvent& event) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["event"] = event.Event;
    out["repo"] = event.Repo;
    if (event.Issue != 0) out["issue"] = event.Issue;
    if (!event.Title.empty()) out["title"] = event.Title;
    if (!event.User.empty()) out["user"] = event.User;
    if (!event.Comment.empty()) out["comment"] = event.Comment;
    if (!event.Branch.empty()) out["branch"] = event.Branch;
    if (!event.Status.empty()) out["status"] = event.Status;
    if (!event.MatrixRoomID.empty()) out["matrix_room_id"] = event.MatrixRoomID;
    if (event.MatrixSource) out["matrix_source"] = true;
    return out;
}

nlohmann::ordered_json toJson(const queuedWork& work) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["evt"] = toJson(work.Evt);
    out["intent"] = work.Intent;
    return out;
}

Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& value) {
    wakeupEvent event;
    if (value.is_null()) return event;
    if (!value.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type dispatcher.wakeupEvent",
                    json::kindName(value));
    }
    auto read = [&](std::string_view key, auto& field) { return json::readField(value, key, field); };
    Result<void> result = read("event", event.Event)
                              .and_then([&] { return read("repo", event.Repo); })
                              .and_then([&] { return read("issue", event.Issue); })
                              .and_then([&] { return read("title", event.Title); })
                              .and_then([&] { return read("user", event.User); })
                              .and_then([&] { return read("comment", event.Comment); })
                              .and_then([&] { return read("branch", event.Branch); })
                              .and_then([&] { return read("status", event.Status); })
                              .and_then([&] { return read("matrix_room_id", event.MatrixRoomID); })
                              .and_then([&] { return read("matrix_source", event.MatrixSource); });
    if (!result) return fail(result.error());
    return event;
}

Result<wakeupEvent> decodeWakeupEvent(std::string_view text) {
    return json::parse(text).and_then(
        [](const nlohmann::json& value) { return wakeupEventFromJson(value); });
}

Result<queuedWork> queuedWorkFromJson(const nlohmann::json& value) {
    queuedWork work;
    if (value.is_null()) return work;
    if (!value.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type dispatcher.queuedWork",
                    json::kindName(value));
    }
    if (const nlohmann::json* evt = json::findField(value, "evt"); evt != nullptr && !evt->is_null()) {
        if (!evt->is_object()) return fail(json::typeError(*evt, "evt", "dispatcher.wakeupEvent"));
        auto event = wakeupEventFromJson(*evt);
        if (!event) return fail(event.error());
        work.Evt = std::move(*event);
    }
    if (auto intent = json::readField(value, "intent", work.Intent); !intent) return fail(intent.error());
    return work;
}

std::string dispatchMessage(const std::string& dispatcherURL, const std::string& slotToken,
                            const std::string& matrixBotToken, const std::string& intent,
                            const wakeupEvent& event) {
    nlohmann::json msg = nlohmann::json::object();
    msg["dispatcher_url"] = dispatcherURL;
    msg["event"] = eventDispatch;
    msg["intent"] = intent;
    msg["issue"] = event.Issue;
    msg["repo"] = event.Repo;
    msg["title"] = event.Title;
    msg["user"] = event.User;
    if (!slotToken.empty()) msg["forgejo_token"] = slotToken;
    if (!event.MatrixRoomID.empty()) {
        msg["matrix_room_id"] = event.MatrixRoomID;
        msg["matrix_source"] = true;
        if (!matrixBotToken.empty()) msg["matrix_bot_token"] = matrixBotToken;
    }
    return json::write(msg);
}

std::string stopMessage(const std::string& repo, int64_t issue) {
    nlohmann::json msg = nlohmann::json::object();
    msg["event"] = eventStop;
    msg["issue"] = issue;
    msg["repo"] = repo;
    return json::write(msg);
}

Result<std::string> broadcastMessage(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return failText("invalid JSON");
    nlohmann::json msg = json::asFloat64Numbers(*parsed);
    if (!msg.contains("event")) msg["event"] = eventBroadcast;
    return json::write(msg);
}

}  // namespace orvak::dispatcher
