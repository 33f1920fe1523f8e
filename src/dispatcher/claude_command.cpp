/*
 * Scans a comment for the command word and reduces what follows to one trimmed line, which is
 * either a stop order or an intent.
 */
#include "dispatcher/claude_command.h"

#include "base/text.h"

namespace orvak::dispatcher {

namespace {

constexpr std::string_view kCommandWord = "/claude";

// Position of the first ASCII-case-insensitive occurrence of `needle` (all ASCII) in `haystack`.
std::string_view::size_type findFoldAscii(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    for (std::string_view::size_type i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (equalFoldAscii(haystack.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view body) {
    ClaudeCommand command;
    const auto at = findFoldAscii(body, kCommandWord);
    if (at == std::string_view::npos) return command;
    command.found = true;

    // Trimming comes before the cut so that leading line breaks go first: "/claude\nfix
    // it\nthanks" becomes "fix it\nthanks", then "fix it". Cutting first would leave nothing.
    std::string rest = trimSpace(body.substr(at + kCommandWord.size()));
    if (const auto newline = rest.find('\n'); newline != std::string::npos) rest.resize(newline);
    // The cut can leave blanks at the end of the line, and these would defeat the comparisons
    // below.
    std::string candidate = trimSpace(rest);

    // The whole line has to match, so "stop the server" remains an intent.
    if (equalFoldAscii(candidate, "stop") || equalFoldAscii(candidate, "cancel")) {
        command.stop = true;
        return command;
    }
    command.intent = std::move(candidate);
    return command;
}

}  // namespace orvak::dispatcher
