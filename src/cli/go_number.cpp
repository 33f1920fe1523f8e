/*
 * Turns text into integers and booleans, answering bad input with an error that quotes the whole
 * text. The integer parser strips the sign, then the base prefix, then collects digits;
 * underscores are skipped in that pass, and their placement is judged afterwards on the untouched
 * text. Nothing is kept between calls.
 */
#include "cli/go_number.h"

#include <array>
#include <string>

#include "base/text.h"

namespace orvak::cli {
namespace {

// Letters count on past 9 in either case, so 'f' and 'F' give 15 and 'z' gives 35. Anything else
// gives 99, which exceeds every base in use and so fails the caller's `d >= base` test.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Go's underscoreOK: '_' only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        // Setting bit 0x20 folds an upper-case letter to lower case, so "0X" and "0x" are treated
        // alike.
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
            hex = p == 'x';
            i = 2;
            // A prefix counts as a digit here, which lets "0x_1F" pass, while "_1", "1__0" and
            // "1_" are refused.
            saw = '0';
        }
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && digitValue(c) < 16)) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// `bits` must lie in 1 to 64, because the limit is computed by shifting 1 left by `bits - 1`.
Result<std::int64_t> parseGoInt(std::string_view text, int bits) {
    const auto syntaxError = [&] {
        return fail("strconv.ParseInt: parsing {}: invalid syntax", quote(text));
    };
    const auto rangeError = [&] {
        return fail("strconv.ParseInt: parsing {}: value out of range", quote(text));
    };
    std::string_view s = text;
    if (s.empty()) return syntaxError();
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 1 && s[0] == '0') {
        // A prefix needs at least one character after it. "0x" alone therefore falls to the
        // leading-zero case, where 'x' is no octal digit, and a single "0" stays decimal.
        if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 2) {
            base = 8;
            s.remove_prefix(1);
        }
    }
    // Reached with nothing left when the text was a lone sign.
    if (s.empty()) return syntaxError();
    bool sawUnderscore = false;
    const std::uint64_t limit = (std::uint64_t{1} << (bits - 1));  // |min|; max is limit - 1
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : s) {
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base) return syntaxError();
        // Scanning goes on after an overflow, so an invalid character further along still yields
        // the syntax error.
        if (!overflow) {
            // Tests before multiplying, so `value` cannot exceed `limit`. With 8 bits the limit is
            // 128: at 12, digit 8 passes since (128 - 8) / 10 is 12, but digit 9 overflows since
            // 119 / 10 is 11.
            if (value >
                (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
                overflow = true;
            } else {
                value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            }
        }
    }
    if (sawUnderscore && !underscoresOk(text)) return syntaxError();
    if (overflow) return rangeError();
    if (!negative && value >= limit) return rangeError();
    if (negative) {
        // The magnitude of the minimum has no positive signed counterpart, so it is built as
        // -(limit - 1) - 1; for 8 bits, -127 - 1 gives -128.
        return value == limit ? static_cast<std::int64_t>(-static_cast<std::int64_t>(limit - 1) - 1)
                              : -static_cast<std::int64_t>(value);
    }
    return static_cast<std::int64_t>(value);
}

// Words must match exactly: "tRUE", "yes" and empty text all fail.
Result<bool> parseGoBool(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse{"0",     "f",     "F",
                                                            "FALSE", "false", "False"};
    for (const auto word : kTrue) {
        if (text == word) return true;
    }
    for (const auto word : kFalse) {
        if (text == word) return false;
    }
    return fail("strconv.ParseBool: parsing {}: invalid syntax", quote(text));
}

}  // namespace orvak::cli
