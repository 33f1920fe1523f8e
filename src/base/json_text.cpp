// Rewrites of JSON text that keep it as sent, without decoding it into values.

#include "base/json.h"

namespace orvak::json {

std::string withoutWhitespace(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            compact.push_back(c);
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

}  // namespace orvak::json
