/*
 * One pass copies the text with its line breaks flattened and measures the longest backtick run,
 * which then sets the fence length.
 */
#include "dispatcher/code_span.h"

#include <algorithm>

namespace orvak::dispatcher {

std::string codeSpan(std::string_view text) {
    if (text.empty()) return {};
    std::string content;
    content.reserve(text.size());
    std::size_t longestRun = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        run = c == '`' ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
        // Dropping the carriage return of a pair makes "a\r\nb" come out as "a b", with one space.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one break
        content.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    // With a longest run of 2 the fence is 3 backticks, so no run inside can close the span.
    const std::string fence(longestRun + 1, '`');
    // content is not empty here: a dropped carriage return is followed by a line feed, which adds
    // a space.
    const bool pad = content.front() == '`' || content.back() == '`' || content.front() == ' ' ||
                     content.back() == ' ';
    const std::string_view padding = pad ? " " : "";
    std::string span;
    span.reserve(content.size() + 2 * (fence.size() + 1));
    span.append(fence).append(padding).append(content).append(padding).append(fence);
    return span;
}

}  // namespace orvak::dispatcher
