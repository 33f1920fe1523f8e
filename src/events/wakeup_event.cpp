/*
 * Converts a wakeup event to its JSON record and back. Writing builds an ordered object and
 * serializes it; reading parses the text, checks that the value is an object or null, and fills
 * one field after another until the first failure. Both directions spell out the same key names,
 * so a new field has to be added to each.
 */
#include "events/wakeup_event.h"

#include "base/json.h"

namespace orvak::events {

nlohmann::ordered_json toJson(const WakeupEvent& event) {
    // Insertion order is the written order. An event with only Event set to "stop" becomes
    // {"event":"stop","repo":""}.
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

std::string writeWakeupEvent(const WakeupEvent& event) { return json::write(toJson(event)); }

Result<WakeupEvent> wakeupEventFromJson(const nlohmann::json& value) {
    WakeupEvent event;
    // Null is tested before the object check, which would otherwise reject it.
    if (value.is_null()) return event;
    if (!value.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type dispatcher.wakeupEvent",
                    json::kindName(value));
    }
    // The generic `auto&` lets one lambda serve the string, integer and bool fields.
    auto read = [&](std::string_view key, auto& field) {
        return json::readField(value, key, field);
    };
    // Each step runs only if the one before succeeded, so the error returned is that of the first
    // bad field in this order, and the partly filled event is dropped.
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

Result<WakeupEvent> decodeWakeupEvent(std::string_view text) {
    return json::parse(text).and_then(
        [](const nlohmann::json& value) { return wakeupEventFromJson(value); });
}

}  // namespace orvak::events
