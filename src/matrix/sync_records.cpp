/*
 * Converts homeserver JSON into the records of the sync loop. parseSyncResponse works from the top
 * down: the batch token, then the joined rooms with their events, then the invitations. Joined
 * rooms are decoded strictly, so one value of the wrong kind fails the whole answer, while an
 * unreadable invitation only ends up without an inviter. Event content is copied undecoded and
 * read later by parseMessageContent, which keeps one malformed message from failing a sync.
 */
#include "matrix/sync_records.h"

#include "base/json.h"

namespace orvak::matrix {

namespace {

// The object under `key`, or nullptr when the key is missing or null; a value of another kind
// fails.
Result<const nlohmann::json*> findObject(const nlohmann::json& parent, std::string_view key,
                                         std::string_view field) {
    // Callers check twice: the Result for a wrong kind, then the pointer for an absent object. The
    // pointer refers into `parent`, so it is usable only while that document is alive.
    const nlohmann::json* value = json::findField(parent, key);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) {
        return fail(json::typeError(*value, field, "object"));
    }
    return value;
}

Result<MatrixRoomEvent> decodeEvent(const nlohmann::json& value) {
    MatrixRoomEvent event;
    // A null entry becomes a blank event rather than an error; its empty type makes
    // MatrixSyncer::deliver skip it.
    if (value.is_null()) return event;
    if (!value.is_object()) {
        return fail(json::typeError(value, "rooms.join.timeline.events", "matrixRoomEvent"));
    }
    if (auto r = json::readField(value, "type", event.type); !r) return fail(r.error());
    if (auto r = json::readField(value, "sender", event.sender); !r) return fail(r.error());
    // Content of any kind is accepted here. Without the key, `content` keeps its default JSON
    // null, which parseMessageContent reads as an empty message.
    if (const nlohmann::json* content = json::findField(value, "content")) event.content = *content;
    return event;
}

Result<MatrixJoinedRoom> decodeJoinedRoom(const std::string& roomId, const nlohmann::json& value) {
    // A room without a timeline or events is still returned, because MatrixSyncer::run needs its
    // id to watch the rooms of the first sync.
    MatrixJoinedRoom room{roomId, {}};
    if (value.is_null()) return room;
    if (!value.is_object()) {
        return fail(json::typeError(value, "rooms.join", "object"));
    }
    auto timeline = findObject(value, "timeline", "rooms.join.timeline");
    if (!timeline) return fail(timeline.error());
    if (*timeline == nullptr) return room;
    const nlohmann::json* events = json::findField(**timeline, "events");
    if (events == nullptr || events->is_null()) return room;
    if (!events->is_array()) {
        return fail(json::typeError(*events, "rooms.join.timeline.events", "array"));
    }
    for (const auto& item : *events) {
        auto event = decodeEvent(item);
        // One bad event discards the events already collected and, through parseSyncResponse, the
        // whole answer.
        if (!event) return fail(event.error());
        room.events.push_back(std::move(*event));
    }
    return room;
}

// The text under `key` of a JSON object, or "" when it is missing or not text.
std::string textField(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json::findField(object, key);
    // A missing key, a value of another kind and an empty string all look alike to the caller,
    // which is what lets decodeInvite go without an error path.
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// An invited room with the senders of the invitations its stripped invite state shows. The state
// is read leniently: what cannot be read names no inviter (and so no allowed one).
MatrixInvite decodeInvite(const std::string& roomId, const nlohmann::json& value) {
    MatrixInvite invite{roomId, {}};
    if (!value.is_object()) return invite;
    const nlohmann::json* state = json::findField(value, "invite_state");
    if (state == nullptr || !state->is_object()) return invite;
    const nlohmann::json* events = json::findField(*state, "events");
    if (events == nullptr || !events->is_array()) return invite;
    for (const auto& event : *events) {
        // Other state events, and member events with a membership such as "join", say nothing
        // about who sent an invitation, so they are passed over.
        if (!event.is_object() || textField(event, "type") != "m.room.member") continue;
        const nlohmann::json* content = json::findField(event, "content");
        if (content == nullptr || !content->is_object()) continue;
        if (textField(*content, "membership") != "invite") continue;
        const std::string invitee = textField(event, "state_key");
        const std::string sender = textField(event, "sender");
        // Keyed by the invited user so that the syncer can look up its own id: state_key "@bot:x"
        // with sender "@ann:x" stores inviterOf["@bot:x"] = "@ann:x". A later invitation for the
        // same user replaces the earlier one.
        if (!invitee.empty() && !sender.empty()) invite.inviterOf[invitee] = sender;
    }
    return invite;
}

}  // namespace

Result<MatrixSyncResponse> parseSyncResponse(std::string_view body) {
    auto document = json::parse(body);
    if (!document) return fail(document.error());
    if (!document->is_object()) {
        // A JSON null counts as an empty answer, with no batch token and no rooms; any other
        // non-object is an error.
        if (document->is_null()) return MatrixSyncResponse{};
        return fail("json: cannot unmarshal {} into Go value of type matrixSyncResponse",
                    json::kindName(*document));
    }
    MatrixSyncResponse response;
    if (auto r = json::readField(*document, "next_batch", response.nextBatch); !r) {
        return fail(r.error());
    }
    auto rooms = findObject(*document, "rooms", "rooms");
    if (!rooms) return fail(rooms.error());
    // An answer without rooms is normal when nothing happened; the batch token read above is still
    // returned.
    if (*rooms == nullptr) return response;

    auto join = findObject(**rooms, "join", "rooms.join");
    if (!join) return fail(join.error());
    if (*join != nullptr) {
        // nlohmann::json keeps object keys sorted, so rooms come out in order of their ids, not as
        // the server wrote them. Only the events inside a room keep the received order.
        for (const auto& item : (*join)->items()) {
            auto room = decodeJoinedRoom(item.key(), item.value());
            if (!room) return fail(room.error());
            response.joined.push_back(std::move(*room));
        }
    }
    auto invite = findObject(**rooms, "invite", "rooms.invite");
    // The "invite" value itself must be an object, but its entries cannot fail: decodeInvite
    // returns a plain record for whatever it is given.
    if (!invite) return fail(invite.error());
    if (*invite != nullptr) {
        for (const auto& item : (*invite)->items()) {
            response.invited.push_back(decodeInvite(item.key(), item.value()));
        }
    }
    return response;
}

Result<MatrixMessageContent> parseMessageContent(const nlohmann::json& content) {
    MatrixMessageContent message;
    // Null gives an empty msgtype, so the caller's test for "m.text" rejects it without a separate
    // null check.
    if (content.is_null()) return message;
    if (!content.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type matrixMessageContent",
                    json::kindName(content));
    }
    if (auto r = json::readField(content, "msgtype", message.msgtype); !r) return fail(r.error());
    if (auto r = json::readField(content, "body", message.body); !r) return fail(r.error());
    return message;
}

Result<std::string> parseWhoamiUserId(std::string_view body) {
    auto document = json::parse(body);
    if (!document) return fail(document.error());
    std::string userId;
    // Success with an empty id is possible here: a null document is not treated as an error.
    if (document->is_null()) return userId;
    if (!document->is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type whoamiResponse",
                    json::kindName(*document));
    }
    if (auto r = json::readField(*document, "user_id", userId); !r) return fail(r.error());
    return userId;
}

}  // namespace orvak::matrix
