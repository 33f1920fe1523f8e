// /broadcast bodies re-encoded as the broadcast message: the message is a JSON object with an
// `event`, and re-encoding a message is stable after the first pass (the first may still turn
// invalid UTF-8 into escapes and numbers into floats).

#include "base/json.h"
#include "dispatcher/event.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto message = dispatcher::broadcastMessage(fuzz::asText(data, size));
    if (!message) return 0;
    const auto parsed = json::parse(*message);
    fuzz::require(parsed.has_value() && parsed->is_object(), "a broadcast message is an object");
    fuzz::require(parsed->contains("event"), "a broadcast message names its event");
    const auto second = dispatcher::broadcastMessage(*message);
    fuzz::require(second.has_value(), "a broadcast message re-encodes");
    const auto third = dispatcher::broadcastMessage(*second);
    fuzz::require(third.has_value() && *third == *second, "re-encoding a message is stable");
    return 0;
}
