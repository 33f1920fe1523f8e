// The dispatcher's state file as read at start: any text either fails to decode or decodes to a
// state whose written form reads back to the same text.

#include "dispatcher/state_file.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto state = dispatcher::decodeState(fuzz::asText(data, size));
    if (!state) return 0;
    const std::string written = dispatcher::encodeState(*state);
    const auto again = dispatcher::decodeState(written);
    fuzz::require(again.has_value(), "a written state file decodes");
    fuzz::require(dispatcher::encodeState(*again) == written, "a written state file is stable");
    return 0;
}
