#pragma once
// Line look-ups in captured program output.

#include <string>
#include <vector>

namespace orvak::testing {

/// The lines of `text` that contain `needle`, without their line breaks.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (line.find(needle) != std::string::npos) found.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

}  // namespace orvak::testing
