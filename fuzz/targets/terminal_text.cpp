// Server text on its way to a terminal: whatever comes in, what goes out holds no control
// character but tab and newline (with colours kept, an escape only as the start of a complete SGR
// sequence), and a stream cut anywhere gives what the whole text gives.

#include <string>

#include "base/terminal_text.h"
#include "fuzz_input.h"

namespace {

// Whether `out` holds only the control characters the filter lets through.
bool onlyAllowedControls(const std::string& out, bool colours) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte == '\t' || byte == '\n') continue;
        if (byte == 0x1b && colours) {
            // ESC '[' digits/';'/':' 'm'
            std::size_t end = i + 1;
            if (end >= out.size() || out[end] != '[') return false;
            ++end;
            while (end < out.size() &&
                   ((out[end] >= '0' && out[end] <= '9') || out[end] == ';' || out[end] == ':')) {
                ++end;
            }
            if (end >= out.size() || out[end] != 'm') return false;
            i = end;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) return false;
        if (byte == 0xc2 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view text = fuzz::asText(data, size);
    for (const bool colours : {false, true}) {
        orvak::TerminalFilter whole(colours);
        std::string expected = whole.feed(text);
        expected += whole.finish();
        fuzz::require(onlyAllowedControls(expected, colours), "no control character gets through");
        const std::size_t cut = size == 0 ? 0 : data[0] % size;
        orvak::TerminalFilter pieces(colours);
        std::string got = pieces.feed(text.substr(0, cut));
        got += pieces.feed(text.substr(cut));
        got += pieces.finish();
        fuzz::require(got == expected, "a stream cut in two gives what the whole gives");
    }
    fuzz::require(onlyAllowedControls(serverBodyForMessage(text), false),
                  "a server body in a message holds no control character");
    return 0;
}
