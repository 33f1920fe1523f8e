// Server text on its way to a terminal: whatever comes in, what goes out holds no control
// character but tab and newline (with colours kept, an escape only as the start of a complete SGR
// sequence), no character a terminal would not show (a zero-width joiner only between two emoji
// pieces), and a stream cut anywhere gives what the whole text gives.

#include <string>

#include "base/invisible_characters.h"
#include "base/terminal_text.h"
#include "base/text.h"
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

// Whether `out` holds no invisible character, and a joiner only between two emoji pieces.
bool nothingInvisible(std::string_view out) {
    char32_t previous = 0;
    while (!out.empty()) {
        const orvak::DecodedRune decoded = orvak::decodeRune(out);
        const bool valid = decoded.rune != orvak::kRuneError || decoded.size == 3;
        out.remove_prefix(decoded.size);
        if (!valid) {
            previous = 0;
            continue;
        }
        if (orvak::isInvisibleCharacter(decoded.rune)) return false;
        if (decoded.rune == orvak::kZeroWidthJoiner) {
            const bool afterEmoji = orvak::isEmojiPiece(previous) ||
                                    previous == orvak::kEmojiPresentation ||
                                    previous == orvak::kCombiningKeycap;
            const orvak::DecodedRune next = orvak::decodeRune(out);
            if (!afterEmoji || !orvak::isEmojiPiece(next.rune)) return false;
        }
        previous = decoded.rune;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view text = fuzz::asText(data, size);
    for (const Escapes escapes : {Escapes::Shown, Escapes::Coloured, Escapes::Removed}) {
        const bool colours = escapes == Escapes::Coloured;
        orvak::TerminalFilter whole(escapes);
        std::string expected = whole.feed(text);
        expected += whole.finish();
        fuzz::require(onlyAllowedControls(expected, colours), "no control character gets through");
        fuzz::require(nothingInvisible(expected), "no invisible character gets through");
        const std::size_t cut = size == 0 ? 0 : data[0] % size;
        orvak::TerminalFilter pieces(escapes);
        std::string got = pieces.feed(text.substr(0, cut));
        got += pieces.feed(text.substr(cut));
        got += pieces.finish();
        fuzz::require(got == expected, "a stream cut in two gives what the whole gives");
    }
    fuzz::require(onlyAllowedControls(serverBodyForMessage(text), false),
                  "a server body in a message holds no control character");
    return 0;
}
