// JSON readers: a syntax check with Go's error texts (and Go's leniency for invalid UTF-8 and
// unpaired surrogates), then nlohmann's parser on the checked text.

#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace orvak::json {
namespace {

// Go's limit on nested arrays and objects.
constexpr std::size_t kMaxDepth = 10000;

// The character of a syntax error as Go shows it: in single quotes, escaped like %q.
std::string quoteChar(char c) {
    // The two quote characters are handled apart because quote() works with double quotes: inside
    // single quotes it is ' that needs the backslash and " that does not.
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    // The byte is taken as the code point of the same number, so byte 0xE9 is shown as U+00E9. The
    // cast keeps a signed char from becoming negative.
    appendRune(rune, static_cast<unsigned char>(c));
    const std::string quoted = quote(rune);
    // Swaps the double quotes that quote() puts around the text for single ones.
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Exactly the four white space characters of JSON; std::isspace would also let \v and \f through.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks one JSON value and notes where it ends. While checking it prepares the text for
// nlohmann: invalid UTF-8 bytes become U+FFFD and unpaired surrogate escapes become \ufffd, which
// is what Go's decoder makes of them.
class Scanner {
public:
    // Syntax means message() holds the error text. EndOfInput sets no text, because checkDocument
    // and parseFirst word that case differently.
    enum class Outcome { Value, Syntax, EndOfInput };

    // Keeps only a view, so the characters of `input` must outlive the scanner and the view
    // prepared() may return.
    explicit Scanner(std::string_view input) : in_(input) {}

    // Works with an explicit stack instead of recursion, so deep nesting does not use up the call
    // stack. Each round of the outer loop starts one value, and the inner loop then closes
    // containers. For {"a":[1]}, the first round opens the object and reads the key, the second
    // opens the array, and the third reads 1 and closes both.
    Outcome scanValue() {
        skipSpace();
        if (atEnd()) return Outcome::EndOfInput;
        for (;;) {
            // At the start of a value.
            if (atEnd()) return Outcome::EndOfInput;
            const char c = in_[pos_];
            if (c == '{' || c == '[') {
                // Tested before the push, so 10000 open containers are allowed and the next one
                // fails.
                if (stack_.size() >= kMaxDepth) return invalid(c, "exceeded max depth");
                stack_.push_back(c);
                ++pos_;
                skipSpace();
                if (atEnd()) return Outcome::EndOfInput;
                if (c == '{') {
                    if (in_[pos_] == '}') {
                        // An empty container is already a complete value, so control falls through
                        // to the closing loop as it does after a scalar. The `continue` branches
                        // go back to read the first member or element.
                        stack_.pop_back();
                        ++pos_;
                    } else {
                        if (const auto o = objectKey(); o != Outcome::Value) return o;
                        continue;
                    }
                } else if (in_[pos_] == ']') {
                    stack_.pop_back();
                    ++pos_;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (const auto o = string(); o != Outcome::Value) return o;
            } else if (c == '-' || isDigit(c)) {
                if (const auto o = number(); o != Outcome::Value) return o;
            } else if (c == 't') {
                if (const auto o = literal("true"); o != Outcome::Value) return o;
            } else if (c == 'f') {
                if (const auto o = literal("false"); o != Outcome::Value) return o;
            } else if (c == 'n') {
                if (const auto o = literal("null"); o != Outcome::Value) return o;
            } else {
                return invalid(c, "looking for beginning of value");
            }
            // After a complete value: close containers until another value is due.
            bool valueDue = false;
            while (!stack_.empty() && !valueDue) {
                skipSpace();
                if (atEnd()) return Outcome::EndOfInput;
                const char next = in_[pos_];
                if (stack_.back() == '{') {
                    if (next == ',') {
                        ++pos_;
                        skipSpace();
                        // A comma must be followed by another key, so {"a":1,} fails at the
                        // closing brace.
                        if (const auto o = objectKey(); o != Outcome::Value) return o;
                        valueDue = true;
                    } else if (next == '}') {
                        stack_.pop_back();
                        ++pos_;
                    } else {
                        return invalid(next, "after object key:value pair");
                    }
                } else {
                    if (next == ',') {
                        ++pos_;
                        skipSpace();
                        // The next round demands a value, so [1,] fails at the bracket with
                        // "looking for beginning of value".
                        valueDue = true;
                    } else if (next == ']') {
                        stack_.pop_back();
                        ++pos_;
                    } else {
                        return invalid(next, "after array element");
                    }
                }
            }
            // No container is open any more. pos_ is just past the value, and whatever follows has
            // not been looked at.
            if (!valueDue) return Outcome::Value;
        }
    }

    /// Where the scanned value ends.
    std::size_t end() const noexcept { return pos_; }
    /// The syntax error's text.
    const std::string& message() const noexcept { return message_; }

    /// The checked text up to the end of the value, with replacements applied.
    std::string_view prepared() {
        // Zero means that nothing was replaced, since each replacement moves copiedUpTo_ past at
        // least one character. The input is then returned without a copy.
        if (copiedUpTo_ == 0) return in_.substr(0, pos_);
        // Adds the unchanged tail after the last replacement. Moving copiedUpTo_ up to pos_ makes
        // a second call add nothing. The view returned refers to prepared_, so it is good only
        // while the scanner lives.
        prepared_.append(in_.substr(copiedUpTo_, pos_ - copiedUpTo_));
        copiedUpTo_ = pos_;
        return prepared_;
    }

private:
    bool atEnd() const noexcept { return pos_ >= in_.size(); }

    void skipSpace() noexcept {
        while (!atEnd() && isSpace(in_[pos_])) ++pos_;
    }

    // A syntax error at character `c`, worded as Go's scanner words it.
    Outcome invalid(char c, std::string_view context) {
        // The only place that sets message_, so a Syntax outcome always comes with its text.
        message_ = "invalid character " + quoteChar(c) + " " + std::string(context);
        return Outcome::Syntax;
    }

    // A key, the colon after it and the white space before the value.
    Outcome objectKey() {
        if (atEnd()) return Outcome::EndOfInput;
        if (in_[pos_] != '"')
            return invalid(in_[pos_], "looking for beginning of object key string");
        if (const auto o = string(); o != Outcome::Value) return o;
        skipSpace();
        if (atEnd()) return Outcome::EndOfInput;
        if (in_[pos_] != ':') return invalid(in_[pos_], "after object key");
        ++pos_;
        skipSpace();
        return Outcome::Value;
    }

    // Copies the input left untouched since the previous replacement, then `with`, and skips
    // `length` characters. Calls must come in ascending order of `from`, or the subtraction would
    // wrap around. pos_ is left for the caller to move.
    void replace(std::size_t from, std::size_t length, std::string_view with) {
        prepared_.append(in_.substr(copiedUpTo_, from - copiedUpTo_));
        prepared_.append(with);
        copiedUpTo_ = from + length;
    }

    // Four hex digits at pos_; -1 with the error set when one is not.
    int hex4(Outcome& outcome) {
        // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value. On success pos_
        // is just past the digits.
        int value = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (atEnd()) {
                outcome = Outcome::EndOfInput;
                return -1;
            }
            const int digit = hexValue(in_[pos_]);
            if (digit < 0) {
                outcome = invalid(in_[pos_], "in \\u hexadecimal character escape");
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    static bool isHighSurrogate(int u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
    static bool isLowSurrogate(int u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

    // Whether a \uDC00–\uDFFF escape follows at pos_ (without consuming it).
    bool lowSurrogateEscapeFollows() const noexcept {
        // An escape is six characters long. The length test comes first and keeps the indexing
        // below inside the input.
        if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
        int value = 0;
        for (std::size_t i = 2; i < 6; ++i) {
            const int digit = hexValue(in_[pos_ + i]);
            // A malformed escape is not reported here; string() meets it next and gives the error.
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        return isLowSurrogate(value);
    }

    // Reads a key or a string value. Escapes are checked but stay as written, since nlohmann
    // decodes them later.
    Outcome string() {
        ++pos_;  // opening quote
        for (;;) {
            if (atEnd()) return Outcome::EndOfInput;
            const char c = in_[pos_];
            // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for
            // control characters below.
            const auto b = static_cast<unsigned char>(c);
            if (c == '"') {
                ++pos_;
                return Outcome::Value;
            }
            if (c == '\\') {
                ++pos_;
                if (atEnd()) return Outcome::EndOfInput;
                const char e = in_[pos_];
                if (e != 'u') {
                    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                        e != 'r' && e != 't') {
                        return invalid(e, "in string escape code");
                    }
                    ++pos_;
                    continue;
                }
                ++pos_;
                const std::size_t digitsAt = pos_;
                Outcome outcome = Outcome::Value;
                const int unit = hex4(outcome);
                if (unit < 0) return outcome;
                if (isHighSurrogate(unit) && lowSurrogateEscapeFollows()) {
                    pos_ += 6;
                } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                    replace(digitsAt, 4, "fffd");
                }
                continue;
            }
            // Raw control characters below 0x20 are not allowed in a string; DEL (0x7F) is let
            // through.
            if (b < 0x20) return invalid(c, "in string literal");
            if (b < 0x80) {
                ++pos_;
                continue;
            }
            const DecodedRune d = decodeRune(in_.substr(pos_));
            // The size tells an invalid byte from a genuine U+FFFD in the text, which takes three
            // bytes. Each bad byte gets its own replacement, and this has to happen before pos_
            // moves on.
            if (d.rune == kRuneError && d.size == 1) replace(pos_, 1, "\xEF\xBF\xBD");
            pos_ += d.size;
        }
    }

    // Accepts an empty run as well; number() makes sure of the first digit wherever one is
    // required.
    Outcome digits() {
        while (!atEnd() && isDigit(in_[pos_])) ++pos_;
        return Outcome::Value;
    }

    // Checks the form only. A number too large for the parser passes here and fails in
    // parseChecked.
    Outcome number() {
        if (in_[pos_] == '-') {
            ++pos_;
            if (atEnd()) return Outcome::EndOfInput;
            if (!isDigit(in_[pos_])) return invalid(in_[pos_], "in numeric literal");
        }
        // A leading zero ends the integer part. For 01 the value is 0, and the 1 is then refused
        // by whatever comes next, for instance as "after top-level value".
        if (in_[pos_++] != '0') digits();
        if (!atEnd() && in_[pos_] == '.') {
            ++pos_;
            if (atEnd()) return Outcome::EndOfInput;
            if (!isDigit(in_[pos_]))
                return invalid(in_[pos_], "after decimal point in numeric literal");
            digits();
        }
        if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (atEnd()) return Outcome::EndOfInput;
            if (!isDigit(in_[pos_])) return invalid(in_[pos_], "in exponent of numeric literal");
            digits();
        }
        return Outcome::Value;
    }

    // scanValue has already matched the first letter, so a mismatch comes later: trux fails with
    // "invalid character 'x' in literal true (expecting 'e')".
    Outcome literal(std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
            if (atEnd()) return Outcome::EndOfInput;
            if (in_[pos_] != word[i]) {
                return invalid(in_[pos_], "in literal " + std::string(word) + " (expecting " +
                                              quoteChar(word[i]) + ")");
            }
        }
        return Outcome::Value;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    // The opening character of each container still open, innermost last.
    std::vector<char> stack_;
    std::string message_;
    // Output for the input before copiedUpTo_; stays empty until the first replacement.
    std::string prepared_;
    std::size_t copiedUpTo_ = 0;
};

// Expects text that a Scanner has prepared, and turns the exceptions of nlohmann into a failed
// Result.
Result<nlohmann::json> parseChecked(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // The text passed the syntax check; this is a limit of the parser (e.g. a huge number).
        return failText(e.what());
    }
}

// Checks that `text` is exactly one JSON document (as parse does); on success the checked text,
// prepared for nlohmann, is in `scanner`.
Result<void> checkDocument(std::string_view text, Scanner& scanner) {
    // `scanner` must be new and built on the same `text`, because its end position is used as an
    // index into `text` below.
    switch (scanner.scanValue()) {
        case Scanner::Outcome::EndOfInput:
            return failText("unexpected end of JSON input");
        case Scanner::Outcome::Syntax:
            return failText(scanner.message());
        case Scanner::Outcome::Value:
            break;
    }
    for (std::size_t i = scanner.end(); i < text.size(); ++i) {
        if (!isSpace(text[i])) {
            return failText("invalid character " + quoteChar(text[i]) + " after top-level value");
        }
    }
    return ok();
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
    Scanner scanner(text);
    if (auto checked = checkDocument(text, scanner); !checked) return fail(checked.error());
    // The view may point into `scanner`, which lives until the parse is done; the resulting tree
    // holds its own strings.
    return parseChecked(scanner.prepared());
}

Result<void> parseEvents(std::string_view text, nlohmann::json_sax<nlohmann::json>& handler) {
    Scanner scanner(text);
    // The whole document is checked first, so the handler sees no token of one with a syntax
    // error.
    if (auto checked = checkDocument(text, scanner); !checked) return checked;
    const std::string_view prepared = scanner.prepared();
    try {
        // sax_parse returns false when a callback of the handler does, which is how stopping early
        // becomes a failure.
        if (!nlohmann::json::sax_parse(prepared.begin(), prepared.end(), &handler)) {
            return failText("JSON document not read to its end");
        }
    } catch (const nlohmann::json::exception& e) {
        return failText(e.what());
    }
    return ok();
}

Result<nlohmann::json> parseFirst(std::string_view text) {
    Scanner scanner(text);
    switch (scanner.scanValue()) {
        case Scanner::Outcome::EndOfInput: {
            bool blank = true;
            // Blank or empty text means that no value was started: "  " gives "EOF", while "[1"
            // gives "unexpected EOF".
            for (const char c : text) blank = blank && isSpace(c);
            return failText(blank ? "EOF" : "unexpected EOF");
        }
        case Scanner::Outcome::Syntax:
            return failText(scanner.message());
        case Scanner::Outcome::Value:
            break;
    }
    // The prepared text stops where the value ends, so for {"a":1} xyz the parser sees only the
    // object.
    return parseChecked(scanner.prepared());
}

}  // namespace orvak::json
