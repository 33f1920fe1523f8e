#include "agent/wakeup_events.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::agent {
namespace {

// One string key of a JSON object body, decoded as strictly as a record field.
std::string stringKey(std::string_view body, std::string_view key) {
    const auto document = json::parse(body);
    if (!document || !(document->is_object() || document->is_null())) {
        return {};
    }
    std::string value;
    if (!json::readField(*document, key, value)) {
        return {};
    }
    return value;
}

}  // namespace

EventFilter parseEventFilter(std::string_view events) {
    EventFilter filter;
    while (true) {
        const auto comma = events.find(',');
        std::string piece = trimSpace(events.substr(0, comma));
        if (!piece.empty()) {
            filter.insert(std::move(piece));
        }
        if (comma == std::string_view::npos) {
            break;
        }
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

std::string notificationEventType(std::string_view body) { return stringKey(body, "event"); }

std::string notificationRoomId(std::string_view body) { return stringKey(body, "matrix_room_id"); }

bool shouldAnnounce(const EventFilter& filter, std::string_view body) {
    return filter.empty() || filter.contains(notificationEventType(body));
}

}  // namespace orvak::agent
