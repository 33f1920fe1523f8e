// Rewrites of JSON text that keep it as sent, without decoding it into values.

#include <fmt/format.h>

#include "base/json.h"

namespace orvak::json {

// One pass with two flags: whether the scan is inside a string, and whether the previous byte
// there was an unescaped backslash. Text with an unclosed string is not rejected; everything after
// its opening quote is copied as it is.
std::string withoutWhitespace(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            compact.push_back(c);
            // An escape covers exactly one byte, so in "a\\" the second backslash clears the flag
            // and the quote after it still closes the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        compact.push_back(c);
    }
    return compact;
}

std::string withControlsEscaped(std::string_view text) {
    // Valid JSON holds these only inside strings, where \u escapes stand for them.
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        std::size_t size = 1;
        if (byte == 0x7f) {
            code = byte;
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            code = static_cast<unsigned char>(text[i + 1]);
            size = 2;
        } else {
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out += fmt::format("\\u{:04x}", code);
        i += size - 1;
        copied = i + 1;
    }
    // A replacement sets copied to at least 1, so zero means nothing matched.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace orvak::json
