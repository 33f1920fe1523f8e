#pragma once
// The Matrix messaging calls of `matrix-send` and `matrix-read`: send one text message to a room,
// fetch a room's latest messages. Each request carries the Bearer token and is bounded by a
// 15-second client time-out.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::matrix {

/// "BASE/_matrix/client/v3/rooms/ROOM" with every trailing "/" removed from `homeserver` and
/// `room` escaped as one path segment (a leading "!" becomes %21, "#" becomes %23, "/" becomes
/// %2F).
std::string matrixRoomUrl(std::string_view homeserver, std::string_view room);

/// Sends `body` as an m.text message with PUT .../send/m.room.message/<txn>, the transaction id
/// being the current time in nanoseconds since the Unix epoch; returns the new event's id. Fails
/// with the HTTP client's error, "Matrix returned HTTP {}: {}" (trimmed answer) or
/// "parsing response: {}".
Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token,
                                      const std::string& room, const std::string& body);

/// Fetches the latest `limit` events with GET .../messages?dir=b&limit=N and returns them as
/// printed (see renderRoomMessages). Same errors as matrixSendMessage.
Result<std::string> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                      const std::string& room, int64_t limit);

/// The lines of a /messages answer (newest event first), oldest first: "[HH:MM:SS] sender: body"
/// for each m.room.message event, the time in the local zone; other events and messages whose
/// content does not decode (missing, not an object, a body that is not a string) are skipped.
/// Fails when the answer is not a messages document.
Result<std::string> renderRoomMessages(std::string_view answer);

/// `millis` since the Unix epoch as local "HH:MM:SS".
std::string localClockTime(int64_t millis);

}  // namespace orvak::matrix
