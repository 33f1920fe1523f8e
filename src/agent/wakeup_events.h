#pragma once
// What the wakeup listener reads from a notification: the event filter given on the command line,
// and the two keys it looks at in a body (`event` and `matrix_room_id`).

#include <set>
#include <string>
#include <string_view>

namespace orvak::agent {

/// Event types whose notifications are announced as WAKEUP lines; empty means all of them.
using EventFilter = std::set<std::string>;

/// The filter of an --events value: split at every ",", white space around each piece removed,
/// empty pieces dropped.
EventFilter parseEventFilter(std::string_view events);

/// The filter's members in ascending byte order joined by "," (as the start-up message shows them).
std::string joinEventFilter(const EventFilter& filter);

/// The body's `event` string; "" when the body is not a JSON object or `event` is not a string.
std::string notificationEventType(std::string_view body);

/// The body's `matrix_room_id` string; "" when the body is not a JSON object or the key is not a
/// string.
std::string notificationRoomId(std::string_view body);

/// Whether a notification with this body is announced under `filter`.
bool shouldAnnounce(const EventFilter& filter, std::string_view body);

}  // namespace orvak::agent
