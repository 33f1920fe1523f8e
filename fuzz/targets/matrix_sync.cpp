// The homeserver's answers the sync loop reads: /sync bodies with the message contents of their
// timeline events, and whoami bodies.

#include "fuzz_input.h"
#include "matrix/sync_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view body = fuzz::asText(data, size);
    if (const auto sync = matrix::parseSyncResponse(body)) {
        for (const auto& room : sync->joined) {
            for (const auto& event : room.events) {
                (void)matrix::parseMessageContent(event.content);
            }
        }
    }
    (void)matrix::parseWhoamiUserId(body);
    return 0;
}
