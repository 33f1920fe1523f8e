// Notification bodies at a slot's wakeup listener: the one pass that accepts a body and reads the
// keys it filters and routes by, which must agree with a full parse, and the /pending answer that
// hands bodies out again, which must stay one JSON array holding each body (a JSON body compacted
// to the same value, any other body as a string).

#include <string>
#include <vector>

#include "agent/wakeup_events.h"
#include "agent/wakeup_pending.h"
#include "base/json.h"
#include "events/notification.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    const auto fields = events::readNotification(body);
    const auto document = json::parse(body);
    fuzz::require(fields.has_value() == nlohmann::json::accept(body.begin(), body.end()),
                  "a body is read when it is one JSON document");
    if (fields && document && document->is_object()) {
        std::string event;
        std::string room;
        if (!json::readField(*document, "event", event)) event.clear();
        if (!json::readField(*document, "matrix_room_id", room)) room.clear();
        fuzz::require(fields->event == event, "the event key reads as a record field");
        fuzz::require(fields->roomId == room, "the room key reads as a record field");
    }
    const std::string type = fields ? fields->event : std::string();
    const bool announced = agent::shouldAnnounce(agent::EventFilter{"dispatch", "stop"}, type);
    fuzz::require(announced == (type == "dispatch" || type == "stop"),
                  "a filter announces exactly its event types");

    const std::vector<std::string> entries{std::string(body), "{}"};
    const auto pending = json::parse(agent::encodePending(entries));
    fuzz::require(pending.has_value() && pending->is_array() && pending->size() == 2,
                  "/pending answers one array with every entry");
    if (const auto value = json::parse(body)) {
        fuzz::require((*pending)[0] == *value, "a JSON entry keeps its value");
        const auto compacted = json::parse(agent::compactJson(body));
        fuzz::require(compacted.has_value() && *compacted == *value, "compacting keeps the value");
    } else {
        fuzz::require((*pending)[0].is_string(), "an entry that is not JSON is sent as a string");
    }
    return 0;
}
