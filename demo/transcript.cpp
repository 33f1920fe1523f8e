/*
 * Formats the transcript's kinds of line, all of which pass through write(), where the work
 * directory's path is shortened and the stream flushed.
 */
#include "demo/transcript.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::demo {
namespace {

// A minimum width: a longer source name is not cut but pushes the bar to the right.
constexpr std::size_t kSourceWidth = 16;

// `arg` as a shell would need it: unchanged when it holds only safe characters, else quoted.
std::string shellWord(std::string_view arg) {
    // An empty argument needs the explicit test: the search finds no unsafe character in it, and
    // unquoted it would vanish from the command line.
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_./:=,@$") == std::string_view::npos;
    return plain ? std::string(arg) : quote(arg);
}

}  // namespace

void Transcript::title(std::string_view text) { write(text); }

void Transcript::section(std::string_view title) {
    write("");
    write(fmt::format("── {}", title));
}

void Transcript::command(std::string_view program, const std::vector<std::string>& args,
                         std::string_view directory) {
    std::string text = "  $ ";
    if (!directory.empty()) text += fmt::format("cd {} && ", shellWord(directory));
    text += program;
    for (const auto& arg : args) text += " " + shellWord(arg);
    write(text);
}

void Transcript::note(std::string_view text) { write(fmt::format("  {}", text)); }

void Transcript::line(std::string_view source, std::string_view text) {
    write(fmt::format("    {:<{}} │ {}", source, kSourceWidth, text));
}

void Transcript::write(std::string_view text) {
    std::string shown(text);
    // An empty search string matches at every position, so the loop must not run before a path is
    // set.
    if (!workDir_.empty()) {
        // The search resumes 5 characters on, just past the inserted "$DEMO"; "/tmp/d/a /tmp/d/b"
        // with path "/tmp/d" becomes "$DEMO/a $DEMO/b".
        for (auto at = shown.find(workDir_); at != std::string::npos;
             at = shown.find(workDir_, at + 5)) {
            shown.replace(at, workDir_.size(), "$DEMO");
        }
    }
    out_ << shown << '\n';
    out_.flush();
}

}  // namespace orvak::demo
