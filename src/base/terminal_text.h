#pragma once
// Text from servers made safe to print: nothing a server sends may move the cursor, retitle the
// window, clear the screen or hide text, on a terminal or in a file a terminal later shows.
//
// Control characters other than tab and newline are shown in caret notation, as `cat -v` shows
// them: C0 as "^@".."^_" (ESC is "^["), DEL as "^?", and C1 (U+0080..U+009F, UTF-8 encoded or as
// bare bytes) as "M-^@".."M-^_". A carriage return just before a newline (a line ended the
// Windows way) is left out. Characters that are never shown on their own (bidirectional
// controls, zero-width characters, tag characters: isInvisibleCharacter) are written as their
// code point, "<U+202E>", so that a reader sees what a program reading the text sees; a
// zero-width joiner is written so too unless it joins two emoji pieces ("👩‍💻" stays as it
// is). Everything else passes unchanged, invalid UTF-8 included.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvak {

/// `text` with its control characters in caret notation.
std::string terminalSafe(std::string_view text);

/// A server's answer body for an error message: terminalSafe, cut after 4 KiB of the body with
/// " … (N more bytes)" saying how much was left out.
std::string serverBodyForMessage(std::string_view body);

/// What a TerminalFilter does with escape sequences.
enum class Escapes {
    /// Shown in caret notation, as every other control character (terminalSafe).
    Shown,
    /// SGR sequences (ESC "[" parameters "m") pass less the attributes that hide or flash text
    /// (5 and 6 blink, 8 conceal; a sequence of nothing else is left out); every other escape
    /// sequence is left out.
    Coloured,
    /// Every escape sequence is left out, colours too (for output that is not to be coloured).
    Removed,
};

/// The same filter over a stream that arrives in pieces (a CI log): a character or sequence split
/// between two pieces is handled as if it had come whole; its escape sequences are handled as
/// `escapes` says.
class TerminalFilter {
public:
    explicit TerminalFilter(Escapes escapes = Escapes::Shown) : escapes_(escapes) {}

    /// The safe text of `piece`, less what must wait for the next piece to be decided.
    std::string feed(std::string_view piece);
    /// The same, appended to `out`: a caller that reuses `out` makes no allocation per piece.
    void feed(std::string_view piece, std::string& out);
    /// What is still held at the end of the stream, made safe.
    std::string finish();

private:
    enum class State { Text, Escape, ControlSequence, StringSequence, StringEscape };

    void take(unsigned char byte, std::string& out);
    void endSequence(unsigned char byte, std::string& out);
    // Writes the character completed in character_.
    void endCharacter(std::string& out);
    // Writes a held joiner as <U+200D>: what follows it is no emoji.
    void releaseJoiner(std::string& out);

    Escapes escapes_;
    State state_ = State::Text;
    // The bytes of a UTF-8 character read so far, and how many more complete it.
    std::string character_;
    int continuation_ = 0;
    // The last character written was an emoji piece, so a joiner after it may continue the emoji.
    bool afterEmoji_ = false;
    // A zero-width joiner after an emoji piece, waiting for the next character to be decided.
    bool heldJoiner_ = false;
    // The escape sequence read so far, while its end is not yet seen.
    std::string sequence_;
    // A carriage return waiting for the next byte: left out before a newline, else shown.
    bool pendingReturn_ = false;
};

}  // namespace orvak
