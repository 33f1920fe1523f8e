#pragma once
// Text from servers made safe to print: nothing a server sends may move the cursor, retitle the
// window, clear the screen or hide text, on a terminal or in a file a terminal later shows.
//
// Control characters other than tab and newline are shown in caret notation, as `cat -v` shows
// them: C0 as "^@".."^_" (ESC is "^["), DEL as "^?", and C1 (U+0080..U+009F, UTF-8 encoded or as
// bare bytes) as "M-^@".."M-^_". A carriage return just before a newline (a line ended the
// Windows way) is left out. Everything else passes unchanged, invalid UTF-8 included.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvak {

/// `text` with its control characters in caret notation.
std::string terminalSafe(std::string_view text);

/// A server's answer body for an error message: terminalSafe, cut after 4 KiB of the body with
/// " … (N more bytes)" saying how much was left out.
std::string serverBodyForMessage(std::string_view body);

/// The same filter over a stream that arrives in pieces (a CI log): a character or sequence split
/// between two pieces is handled as if it had come whole. With `keepColours`, SGR sequences
/// (ESC "[" parameters "m") pass unchanged and every other escape sequence is left out.
class TerminalFilter {
public:
    explicit TerminalFilter(bool keepColours = false) : keepColours_(keepColours) {}

    /// The safe text of `piece`, less what must wait for the next piece to be decided.
    std::string feed(std::string_view piece);
    /// The same, appended to `out`: a caller that reuses `out` makes no allocation per piece.
    void feed(std::string_view piece, std::string& out);
    /// What is still held at the end of the stream, made safe.
    std::string finish();

private:
    enum class State { Text, AfterC2, Escape, ControlSequence, StringSequence, StringEscape };

    void take(unsigned char byte, std::string& out);
    void endSequence(unsigned char byte, std::string& out);

    bool keepColours_;
    State state_ = State::Text;
    // Bytes still expected to complete a UTF-8 character (so that they are not read as C1).
    int continuation_ = 0;
    // The escape sequence read so far, while its end is not yet seen.
    std::string sequence_;
    // A carriage return waiting for the next byte: left out before a newline, else shown.
    bool pendingReturn_ = false;
};

}  // namespace orvak
