// The homeserver's /messages answers that matrix-read prints: any answer either fails or renders
// as complete lines.

#include "fuzz_input.h"
#include "matrix/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto lines = matrix::renderRoomMessages(fuzz::asText(data, size));
    if (!lines) return 0;
    fuzz::require(lines->empty() || lines->back() == '\n', "every printed message ends its line");
    return 0;
}
