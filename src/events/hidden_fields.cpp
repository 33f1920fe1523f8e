/*
 * Cleans hidden text out of events and of raw JSON notification bodies. For a notification, a
 * small scanner walks the top-level members and finds where each key and value begins and ends,
 * while json::parse decodes only the string tokens. Working on byte offsets instead of re-encoding
 * the document is what keeps the untouched bytes identical.
 */
#include "events/hidden_fields.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::events {
namespace {

constexpr std::array<std::string_view, 3> kTextKeys = {"intent", "title", "comment"};

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at;
}

// The end of the string token that opens at `at` (just after its closing quote).
std::size_t stringEnd(std::string_view text, std::size_t at) {
    // Steps over the character after a backslash, so an escaped quote does not end the string. An
    // unterminated string ends at the end of the text.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The end of the value that starts at `at`: the "," or "}" that follows it in the enclosing
// object, or the end of the text.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Skips whole strings, so commas and brackets inside them are not counted; the -1
            // makes up for the loop's ++i.
            i = stringEnd(text, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object. For [1,2],"x" the
            // inner comma is at depth 1, so the value ends at the comma after "]".
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

// The text of a string token, or nullopt when it does not read as one.
std::optional<std::string> decodedString(std::string_view token) {
    auto value = json::parse(token);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool isTextKey(std::string_view key) {
    for (const std::string_view wanted : kTextKeys) {
        if (equalFoldAscii(key, wanted)) return true;
    }
    return false;
}

}  // namespace

HiddenText removeHiddenText(WakeupEvent& event) {
    HiddenText removed;
    for (std::string* field : {&event.Title, &event.Comment}) {
        CleanedText cleaned = removeHiddenText(*field);
        removed += cleaned.removed;
        *field = std::move(cleaned.text);
    }
    return removed;
}

CleanedNotification removeHiddenTextFromNotification(std::string_view body) {
    CleanedNotification result;
    std::string out;
    // Bytes of `body` before this offset are already in `out`, as they were or replaced.
    std::size_t copied = 0;
    std::size_t at = skipSpace(body, 0);
    if (at < body.size() && body[at] == '{') {
        at = skipSpace(body, at + 1);
        // One member at a time: "key" : value , ...
        while (at < body.size() && body[at] == '"') {
            const std::size_t keyEnd = stringEnd(body, at);
            const auto key = decodedString(body.substr(at, keyEnd - at));
            at = skipSpace(body, keyEnd);
            if (at >= body.size() || body[at] != ':') break;
            const std::size_t valueAt = skipSpace(body, at + 1);
            const std::size_t end = valueEnd(body, valueAt);
            // Only a value that is itself a string is cleaned; objects and arrays are stepped over
            // whole, so a "title" nested in one stays as it is.
            if (key && isTextKey(*key) && valueAt < body.size() && body[valueAt] == '"') {
                const std::size_t tokenEnd = stringEnd(body, valueAt);
                if (auto text = decodedString(body.substr(valueAt, tokenEnd - valueAt))) {
                    CleanedText cleaned = removeHiddenText(*text);
                    if (cleaned.removed.any()) {
                        result.removed += cleaned.removed;
                        out.append(body.substr(copied, valueAt - copied));
                        out += json::write(nlohmann::json(std::move(cleaned.text)));
                        copied = tokenEnd;
                    }
                }
            }
            // Stops at the closing brace or at malformed text; replacements already made are kept.
            if (end >= body.size() || body[end] != ',') break;
            at = skipSpace(body, end + 1);
        }
    }
    if (!result.removed.any()) {
        result.body = body;
        return result;
    }
    out.append(body.substr(copied));
    result.body = std::move(out);
    return result;
}

}  // namespace orvak::events
