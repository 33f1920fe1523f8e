/*
 * Converts between comma-separated event names and a sorted set, and tests names against that set
 * by exact, case-sensitive match.
 */
#include "agent/wakeup_events.h"

#include "base/text.h"

namespace orvak::agent {
EventFilter parseEventFilter(std::string_view events) {
    EventFilter filter;
    while (true) {
        const auto comma = events.find(',');
        // Without a comma, npos makes substr take the whole rest; "b, a,,b" yields {a, b}.
        std::string piece = trimSpace(events.substr(0, comma));
        if (!piece.empty()) {
            filter.insert(std::move(piece));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        // The break above keeps npos out of here, where npos + 1 would wrap to 0 and loop forever.
        events.remove_prefix(comma + 1);
    }
    return filter;
}

std::string joinEventFilter(const EventFilter& filter) {
    std::string joined;
    for (const auto& event : filter) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += event;
    }
    return joined;
}

bool shouldAnnounce(const EventFilter& filter, const std::string& event) {
    // A value such as " , " parses to an empty filter, so it announces everything.
    return filter.empty() || filter.contains(event);
}

}  // namespace orvak::agent
