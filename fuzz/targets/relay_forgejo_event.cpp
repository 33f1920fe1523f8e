// Forgejo webhook deliveries at the relay. The input is the X-Forgejo-Event header's value, a
// line feed, then the body. A delivery either fails, gives no event, or gives a wakeup event that
// survives the trip to a listener (written, then decoded back unchanged).

#include "events/wakeup_event.h"
#include "fuzz_input.h"
#include "relay/forgejo_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto [eventType, body] = fuzz::splitFirstLine(fuzz::asText(data, size));
    const auto event = relay::convertForgejoEvent(eventType, body);
    if (!event || !event->has_value()) return 0;
    const auto delivered = events::decodeWakeupEvent(events::writeWakeupEvent(**event));
    fuzz::require(delivered.has_value(), "a converted event decodes at the listener");
    fuzz::require(*delivered == **event, "a converted event reaches the listener unchanged");
    return 0;
}
