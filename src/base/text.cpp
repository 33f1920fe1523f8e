/*
 * Decodes and encodes UTF-8 one character at a time, and builds quoting, padding, counting and
 * trimming on top of that. decodeRune is the centre: quote, runeCount and trimSpace walk their
 * input by advancing by the size it returns, so its treatment of malformed bytes decides how they
 * behave on bad text. Classification is separate from decoding: isPrintRune, driven by a sorted
 * range table, tells quote what to escape, and isSpaceRune tells trimSpace what to strip. The
 * ASCII case helpers work on bytes and do no decoding. The functions share constant tables only,
 * so calls need no particular order.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace orvak {
namespace {

// Both ends are inclusive, so a single rune has first equal to last.
struct RuneRange {
    char32_t first;
    char32_t last;
};

// Runes above U+00FF that are not printable: space separators, control and format characters,
// surrogates, private use, noncharacters and the larger unassigned blocks. Sorted, disjoint.
constexpr std::array<RuneRange, 37> kNotPrintable{{
    {0x0378, 0x0379},   {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},
    {0x03A2, 0x03A2},   {0x0530, 0x0530},   {0x0557, 0x0558},   {0x058B, 0x058C},
    {0x0590, 0x0590},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FC00, 0x1FFFF},
    {0x2A6E0, 0x2A6FF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F},
    {0x323B0, 0xE00FF},
}};

// Above the table: variation selectors U+E0100–U+E01EF are the only printable runes left.
constexpr char32_t kVariationSelectorsFirst = 0xE0100;
constexpr char32_t kVariationSelectorsLast = 0xE01EF;

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` lower-case digits, highest first, with leading zeros; higher bits of
// `value` are dropped. For 0x202E and 4 digits the shifts 12, 8, 4 and 0 give "202e".
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

bool isContinuation(unsigned char b) noexcept { return b >= 0x80 && b <= 0xBF; }

}  // namespace

// Size 0 is returned for empty input only; malformed input gives kRuneError with size 1. Loops
// that advance by the size therefore always make progress on non-empty text and resume at the very
// next byte after a bad one.
DecodedRune decodeRune(std::string_view s) noexcept {
    if (s.empty()) return {kRuneError, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    const DecodedRune invalid{kRuneError, 1};
    std::size_t size = 0;
    // Bounds for the second byte only. Raising `lo` after 0xE0 or 0xF0 rejects overlong forms: E0
    // A0 80 is U+0800, the smallest rune that needs three bytes.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t rune = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        rune = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        rune = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return invalid;
    }
    // A character cut off by the end of the text is invalid, which also keeps the reads below
    // within bounds.
    if (s.size() < size) return invalid;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return invalid;
    // Each continuation byte adds six bits: for E2 82 AC the rune grows from 0x2 to 0x82 to
    // 0x20AC.
    rune = (rune << 6) | (b1 & 0x3F);
    for (std::size_t i = 2; i < size; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!isContinuation(b)) return invalid;
        rune = (rune << 6) | (b & 0x3F);
    }
    return {rune, size};
}

void appendRune(std::string& out, char32_t rune) {
    // Surrogates and values beyond Unicode have no valid UTF-8 form, so the replacement is encoded
    // instead and the output stays well formed.
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

// Runes below U+0100 are settled here because the table starts above them; of the spaces, only
// U+0020 counts as printable.
bool isPrintRune(char32_t rune) noexcept {
    if (rune < 0x100) {
        return (rune >= 0x20 && rune <= 0x7E) || (rune >= 0xA1 && rune != 0xAD);
    }
    if (rune > kNotPrintable.back().last) {
        return rune >= kVariationSelectorsFirst && rune <= kVariationSelectorsLast;
    }
    // Finds the first range starting after `rune`; as the ranges are sorted and disjoint, only the
    // one before it can contain the rune. For U+2010 that is 0x2000–0x200F, which ends too early,
    // so the rune is printable.
    const auto it =
        std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), rune,
                         [](char32_t r, const RuneRange& range) { return r < range.first; });
    return it == kNotPrintable.begin() || rune > std::prev(it)->last;
}

bool isSpaceRune(char32_t rune) noexcept {
    switch (rune) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    while (!s.empty()) {
        const DecodedRune d = decodeRune(s);
        const char32_t r = d.rune;
        // The size tells an undecodable byte from a kRuneError that the text itself encodes. Only
        // the bad byte is escaped, so 0xFF becomes \xff.
        if (r == kRuneError && d.size == 1) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[0]), 2);
        } else if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintRune(r)) {
            out.append(s.substr(0, d.size));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < ' ' || r == 0x7F) {
                        out += "\\x";
                        appendHex(out, r, 2);
                    } else if (r < 0x10000) {
                        out += "\\u";
                        appendHex(out, r, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, r, 8);
                    }
            }
        }
        s.remove_prefix(d.size);
    }
    out.push_back('"');
    return out;
}

// Each malformed byte counts as one rune.
std::size_t runeCount(std::string_view s) noexcept {
    std::size_t count = 0;
    for (; !s.empty(); ++count) s.remove_prefix(decodeRune(s).size);
    return count;
}

// Width is counted in runes, not bytes, so a two-byte "é" padded to 3 gets two spaces. Longer text
// is returned uncut.
std::string padRight(std::string_view s, std::size_t width) {
    std::string padded(s);
    if (const std::size_t count = runeCount(s); count < width) padded.append(width - count, ' ');
    return padded;
}

std::string trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const DecodedRune d = decodeRune(s.substr(start));
        if (!isSpaceRune(d.rune)) break;
        start += d.size;
    }
    // Scans forward so that decoding stays on character boundaries, moving `end` past each
    // non-space rune. For " a b " `start` is 1 and `end` becomes 2, then 4, giving "a b"; text of
    // spaces alone leaves `end` at `start` and gives an empty string.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        const DecodedRune d = decodeRune(s.substr(i));
        i += d.size;
        if (!isSpaceRune(d.rune)) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// Bytes outside A–Z are kept, so multi-byte characters survive and the length does not change.
std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
    // ASCII folding never changes the length, so unequal sizes already rule out a match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace orvak
