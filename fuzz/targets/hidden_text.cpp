// Text from people on its way to an agent: whatever comes in, what goes out holds none of the
// characters the cleaning removes, text it removed nothing from comes out as it went in (line
// endings aside), and cleaning cleaned text changes nothing. A notification body cleaned twice
// is the body cleaned once.

#include <string>

#include "base/text.h"
#include "events/hidden_fields.h"
#include "events/hidden_text.h"
#include "fuzz_input.h"

namespace {

using orvak::decodeRune;

bool isJoiner(char32_t rune) { return rune == 0x200c || rune == 0x200d; }
bool isSelector(char32_t rune) {
    return (rune >= 0xfe00 && rune <= 0xfe0f) || (rune >= 0xe0100 && rune <= 0xe01ef);
}

// Whether `out` holds a character the cleaning removes, or one left where it must not stand.
bool holdsRemoved(const std::string& out) {
    if (out.find("<!--") != std::string::npos) return true;
    char32_t before = 0;
    for (std::size_t i = 0; i < out.size();) {
        const auto d = decodeRune(std::string_view(out).substr(i));
        const char32_t r = d.rune;
        if ((r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7f && r <= 0x9f)) return true;
        if ((r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) return true;
        if (r >= 0xe0000 && r <= 0xe007f) return true;
        if (r == 0x200b || (r >= 0x2060 && r <= 0x2064) || r == 0xfeff || r == 0x180e) return true;
        if (isJoiner(r)) {
            const auto next = decodeRune(std::string_view(out).substr(i + d.size));
            if (before < 0xa0 || isJoiner(before) || next.size == 0 || next.rune < 0xa0) {
                return true;
            }
        }
        if (isSelector(r) && (before <= 0x20 || isSelector(before) || isJoiner(before))) {
            return true;
        }
        before = r;
        i += d.size;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak::events;
    const std::string_view text = orvak::fuzz::asText(data, size);
    const CleanedText cleaned = removeHiddenText(text);
    if (cleaned.removed.any()) {
        orvak::fuzz::require(!holdsRemoved(cleaned.text), "nothing removed is left");
    } else if (text.find('\r') == std::string_view::npos) {
        orvak::fuzz::require(cleaned.text == text, "text without carriers is unchanged");
    }
    const CleanedText again = removeHiddenText(cleaned.text);
    orvak::fuzz::require(again.text == cleaned.text && !again.removed.any(),
                         "cleaning is idempotent");

    const CleanedNotification body = removeHiddenTextFromNotification(text);
    orvak::fuzz::require(body.removed.any() || body.body == text,
                         "a notification without carriers is unchanged");
    const CleanedNotification bodyAgain = removeHiddenTextFromNotification(body.body);
    orvak::fuzz::require(bodyAgain.body == body.body && !bodyAgain.removed.any(),
                         "a cleaned notification stays as it is");
    return 0;
}
