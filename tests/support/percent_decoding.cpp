/*
 * Decodes in a single left-to-right pass, so the output of one escape is not decoded again:
 * "%2541" becomes "%41".
 */
#include "support/percent_decoding.h"

namespace orvak::testing {
namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A non-digit needs a value of its own, because 0 is a valid digit.
    return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
                   hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            // The loop's own increment steps past the third character, so "%41" is consumed whole.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace orvak::testing
