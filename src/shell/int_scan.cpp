/*
 * Reads an integer in two passes. scanInteger moves a Scanner over blanks, sign and prefix, then
 * takes the longest run of characters from the set that syntax and prefix select; convert works
 * out the value of that token and refuses malformed or overflowing ones. The first pass lets stray
 * underscores and bare prefixes through, because the second one judges them. The Scanner holds
 * only a view and a position, so the text has to outlive the scan.
 */
#include "shell/int_scan.h"

#include <limits>

#include "base/text.h"

namespace orvak::shell {
namespace {

constexpr std::string_view kDecimal = "0123456789";
constexpr std::string_view kDecimalSep = "0123456789_";
constexpr std::string_view kBinarySep = "01_";
constexpr std::string_view kOctalSep = "01234567_";
constexpr std::string_view kHexSep = "0123456789aAbBcCdDeEfF_";

// Setting bit 0x20 maps 'A'..'Z' to 'a'..'z' and leaves digits as they are. Other characters may
// change, but none of them lands in 'a'..'z', so range tests on the result hold.
char lower(char c) { return static_cast<char>(c | 0x20); }

bool isDigitOf(char c, int base) {
    int d = 0;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
        d = lower(c) - 'a' + 10;
    } else {
        return false;
    }
    return d < base;
}

// Underscores are allowed only between digits (a base prefix counts as a digit).
bool underscoresWellPlaced(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        s.remove_prefix(1);
    }
    // The kind of the last character: '^' none yet, '0' a digit or prefix, '_' an underscore, '!'
    // anything else. An underscore needs '0' before it and a digit after it: "0x_1F" passes,
    // "1__2" and "1_" fail.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

// Converts a scanned token: an optional sign, then digits in base 10 or, with `base0`, in the base
// its prefix selects, underscores allowed between digits.
std::optional<std::int64_t> convert(std::string_view token, bool base0) {
    // Kept with sign and prefix, which are stripped from token below, because the underscore check
    // needs them.
    const std::string_view whole = token;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    if (token.empty()) {
        return std::nullopt;
    }
    int base = 10;
    if (base0 && token[0] == '0') {
        // A prefix counts only with something after it: a bare "0x" has size 2, falls through to
        // base 8 and is refused at the 'x'. A lone "0" leaves no digits to read and yields 0.
        if (token.size() >= 3 && lower(token[1]) == 'b') {
            base = 2;
            token.remove_prefix(2);
        } else if (token.size() >= 3 && lower(token[1]) == 'o') {
            base = 8;
            token.remove_prefix(2);
        } else if (token.size() >= 3 && lower(token[1]) == 'x') {
            base = 16;
            token.remove_prefix(2);
        } else {
            base = 8;
            token.remove_prefix(1);
        }
    }
    std::uint64_t value = 0;
    bool underscores = false;
    for (const char c : token) {
        if (c == '_' && base0) {
            underscores = true;
            continue;
        }
        if (!isDigitOf(c, base)) {
            return std::nullopt;
        }
        const auto digit =
            static_cast<std::uint64_t>(c >= '0' && c <= '9' ? c - '0' : lower(c) - 'a' + 10);
        // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10
        // with value 1844674407370955161, digit 5 just fits and digit 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) /
                        static_cast<std::uint64_t>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + digit;
    }
    if (underscores && !underscoresWellPlaced(whole)) {
        return std::nullopt;
    }
    constexpr auto maxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive: 9223372036854775808 is valid
        // only with a minus sign, and is returned as the minimum directly because int64_t has no
        // such positive value to negate.
        if (value > maxPositive + 1) {
            return std::nullopt;
        }
        return value == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(value);
    }
    if (value > maxPositive) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// A cursor over the text being scanned.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Skips white space; false when a line break is met and line breaks are not blanks.
    bool skipBlanks(bool lineBreaksAreBlanks) {
        while (pos_ < text_.size()) {
            const DecodedRune r = decodeRune(text_.substr(pos_));
            // In a "\r\n" pair the '\r' is passed over and the '\n' decides on the next turn, so
            // both line endings follow the same rule.
            if (r.rune == U'\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
                ++pos_;
                continue;
            }
            if (r.rune == U'\n') {
                if (!lineBreaksAreBlanks) {
                    return false;
                }
                ++pos_;
                continue;
            }
            if (!isSpaceRune(r.rune)) {
                return true;
            }
            pos_ += r.size;
        }
        // Also true when the text has run out, so the caller must check atEnd as well.
        return true;
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    bool peek(std::string_view set) const {
        return pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos;
    }
    bool accept(std::string_view set) {
        if (!peek(set)) {
            return false;
        }
        ++pos_;
        return true;
    }
    std::size_t position() const { return pos_; }
    std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> scanInteger(std::string_view text, IntegerSyntax syntax) {
    const bool prefixed = syntax == IntegerSyntax::Prefixed;
    Scanner in(text);
    if (!in.skipBlanks(prefixed) || in.atEnd()) {
        return std::nullopt;
    }
    const std::size_t start = in.position();
    in.accept("+-");
    std::string_view digits = prefixed ? kDecimalSep : kDecimal;
    bool haveDigits = false;
    // A leading 0 is itself a digit, so "0" alone is complete. What follows picks the set: "0b102"
    // stops before the 2 and gives 2, "08" stops before the 8 and gives 0.
    if (prefixed && in.accept("0")) {
        haveDigits = true;
        if (in.accept("bB")) {
            digits = kBinarySep;
        } else if (in.accept("oO")) {
            digits = kOctalSep;
        } else if (in.accept("xX")) {
            digits = kHexSep;
        } else {
            digits = kOctalSep;
        }
    }
    if (!haveDigits && !in.accept(digits)) {
        return std::nullopt;
    }
    while (in.accept(digits)) {
    }
    return convert(in.since(start), prefixed);
}

}  // namespace orvak::shell
