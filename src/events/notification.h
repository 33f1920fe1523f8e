#pragma once
// The notification bodies a slot's listener receives and stores: what it reads of one, in a single
// pass over the text, and the record it makes of a chat message.

#include <optional>
#include <string>
#include <string_view>

namespace orvak::events {

/// The keys the listener acts on. Each is the key's string value, "" when the key is absent
/// or not a string or the body is not a JSON object. Keys are matched as a record's fields are:
/// the exact name if present (its last occurrence), else the first key in byte order that equals
/// it without regard to ASCII letter case.
struct NotificationFields {
    /// `event`: which kind of notification, for the --events filter.
    std::string event;
    /// `matrix_room_id`: the chat room a dispatched chat request came from.
    std::string roomId;
    /// `request_id`: the dispatcher's id of a dispatched request, announced at most once.
    std::string requestId;
};

/// The fields of `body`, or nullopt when it is not exactly one JSON document (white space may
/// surround it) whose strings are valid UTF-8.
std::optional<NotificationFields> readNotification(std::string_view body);

/// The stored record of a chat message from `sender` in `roomId`: one JSON line with the keys
/// comment, event ("matrix_message"), matrix_room_id, matrix_source (true) and user.
std::string chatMessageRecord(const std::string& roomId, const std::string& sender,
                              const std::string& body);

}  // namespace orvak::events
