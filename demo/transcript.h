#pragma once
// The demo's readable transcript: section headers, the commands run, and the lines each program
// wrote, each marked with where it came from.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::demo {

/// Writes the transcript to a stream, line by line and flushed, so that it can be followed live.
/// Every occurrence of the work directory's path is shown as "$DEMO".
class Transcript {
public:
    explicit Transcript(std::ostream& out) : out_(out) {}

    /// From now on shows `path` as "$DEMO".
    void abbreviate(std::string path) { workDir_ = std::move(path); }

    /// The transcript's first line.
    void title(std::string_view text);
    /// A section header, after a blank line.
    void section(std::string_view title);
    /// A command line as typed: the program's name and its arguments (quoted where needed),
    /// preceded by "cd DIR && " when `directory` is not empty.
    void command(std::string_view program, const std::vector<std::string>& args,
                 std::string_view directory = {});
    /// A remark of the demo itself.
    void note(std::string_view text);
    /// A line that `source` wrote or recorded.
    void line(std::string_view source, std::string_view text);

private:
    void write(std::string_view text);

    std::ostream& out_;
    std::string workDir_;
};

}  // namespace orvak::demo
