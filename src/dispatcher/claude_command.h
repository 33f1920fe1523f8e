#pragma once
// Recognising a "/claude <intent>" command in a forge comment.

#include <string>
#include <string_view>

namespace orvak::dispatcher {

/// What a comment asks of the dispatcher.
struct ClaudeCommand {
    /// The instruction text (case preserved); may be empty, meaning the default intent.
    std::string intent;
    /// The command was "stop" or "cancel" (any letter case).
    bool stop = false;
    /// The comment holds "/claude" (any letter case) at all.
    bool found = false;
};

/// Finds the first "/claude" anywhere in `body` (ignoring case) and reads the intent from the rest
/// of its line: the text after it is trimmed, cut at the first line feed and trimmed again, so an
/// intent on the line after a bare "/claude" is still found.
ClaudeCommand parseClaudeCommand(std::string_view body);

}  // namespace orvak::dispatcher
