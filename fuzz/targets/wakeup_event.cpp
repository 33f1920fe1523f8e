// Wakeup events as the relay delivers them to /wakeup: any body either fails to decode or decodes
// to an event whose record form reads back as the same event.

#include "events/wakeup_event.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto event = events::decodeWakeupEvent(fuzz::asText(data, size));
    if (!event) return 0;
    const auto again = events::decodeWakeupEvent(events::writeWakeupEvent(*event));
    fuzz::require(again.has_value(), "a written event decodes");
    fuzz::require(*again == *event, "a written event reads back unchanged");
    return 0;
}
