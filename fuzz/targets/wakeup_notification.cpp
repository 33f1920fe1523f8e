// Notification bodies at a slot's wakeup listener: the keys it reads to filter and route them,
// and the /pending answer that hands them out again, which must stay one JSON array holding each
// body (a JSON body compacted to the same value, any other body as a string).

#include <string>
#include <vector>

#include "agent/wakeup_events.h"
#include "agent/wakeup_pending.h"
#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    (void)agent::notificationRoomId(body);
    const std::string type = agent::notificationEventType(body);
    const bool announced = agent::shouldAnnounce(agent::EventFilter{"dispatch", "stop"}, body);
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
