#pragma once
// The wakeup listener's event filter: which notifications, by their `event`, become WAKEUP lines.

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

/// Whether a notification of this `event` is announced under `filter`.
bool shouldAnnounce(const EventFilter& filter, const std::string& event);

}  // namespace orvak::agent
