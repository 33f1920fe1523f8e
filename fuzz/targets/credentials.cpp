// The credentials file: any text either fails to decode or decodes to a store whose written form
// reads back as the same store.

#include "shell/credentials.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto store = shell::decodeCredentials(fuzz::asText(data, size));
    if (!store) return 0;
    const std::string written = shell::encodeCredentials(*store);
    const auto again = shell::decodeCredentials(written);
    fuzz::require(again.has_value(), "a written credentials file decodes");
    fuzz::require(shell::encodeCredentials(*again) == written, "a written store is stable");
    return 0;
}
