#include "events/hidden_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::events {
namespace {

constexpr std::string_view kCommentOpen = "<!--";

// Whether `text` may hold anything to remove: a byte-level look at the lead bytes of the removed
// characters, so that ordinary text is passed on without being decoded.
bool mayHoldHidden(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next =
            i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : std::uint8_t{0};
        if (byte < 0x20) {
            if (byte != '\t' && byte != '\n') return true;
        } else if (byte == 0x7f) {
            return true;
        } else if (byte == '<') {
            if (text.substr(i + 1, 3) == "!--") return true;
        } else if ((byte == 0xc2 && next >= 0x80 && next <= 0x9f) ||    // C1
                   (byte == 0xe1 && next == 0xa0) ||                    // U+180x
                   (byte == 0xe2 && (next == 0x80 || next == 0x81)) ||  // U+2000..U+207F
                   (byte == 0xef && (next == 0xb8 || next == 0xbb)) ||  // U+FE0x, U+FEFF
                   (byte == 0xf3 && next == 0xa0)) {                    // U+E0000..U+E0FFF
            return true;
        }
    }
    return false;
}

bool isJoiner(char32_t rune) noexcept { return rune == 0x200c || rune == 0x200d; }

bool isSelector(char32_t rune) noexcept {
    return (rune >= 0xfe00 && rune <= 0xfe0f) || (rune >= 0xe0100 && rune <= 0xe01ef);
}

enum class Kind { Kept, Control, Bidi, Tag, Invisible };

// The kind of a character removed wherever it stands (joiners and selectors depend on their
// neighbours and are decided by the caller).
Kind alwaysRemoved(char32_t rune) noexcept {
    if ((rune < 0x20 && rune != '\t' && rune != '\n') || (rune >= 0x7f && rune <= 0x9f)) {
        return Kind::Control;
    }
    if ((rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069)) {
        return Kind::Bidi;
    }
    if (rune >= 0xe0000 && rune <= 0xe007f) return Kind::Tag;
    if (rune == 0x200b || (rune >= 0x2060 && rune <= 0x2064) || rune == 0xfeff || rune == 0x180e) {
        return Kind::Invisible;
    }
    return Kind::Kept;
}

// The last character of `out`, which is valid UTF-8; 0 when it is empty.
char32_t lastRune(const std::string& out) noexcept {
    if (out.empty()) return 0;
    std::size_t start = out.size() - 1;
    while (start > 0 && out.size() - start < 4 &&
           (static_cast<unsigned char>(out[start]) & 0xc0) == 0x80) {
        --start;
    }
    return decodeRune(std::string_view(out).substr(start)).rune;
}

// Whether a joiner may stand before the start of `rest`: a valid non-ASCII character follows that
// is kept wherever it stands.
bool joinsNext(std::string_view rest) noexcept {
    const DecodedRune next = decodeRune(rest);
    if (next.size == 0 || (next.rune == kRuneError && next.size == 1)) return false;
    return next.rune >= 0xa0 && alwaysRemoved(next.rune) == Kind::Kept && !isJoiner(next.rune) &&
           !isSelector(next.rune);
}

// Where the comment whose opening ends at `from` ends: after its close, or at the end of `text`.
std::size_t commentEnd(std::string_view text, std::size_t from) noexcept {
    const std::string_view rest = text.substr(from);
    if (hasPrefix(rest, ">")) return from + 1;
    if (hasPrefix(rest, "->")) return from + 2;
    for (std::size_t dashes = text.find("--", from); dashes != std::string_view::npos;
         dashes = text.find("--", dashes + 1)) {
        const std::string_view after = text.substr(dashes + 2);
        if (hasPrefix(after, ">")) return dashes + 3;
        if (hasPrefix(after, "!>")) return dashes + 4;
    }
    return text.size();
}

void appendCount(std::string& out, std::size_t count, std::string_view one, std::string_view many) {
    if (count == 0) return;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

HiddenText& HiddenText::operator+=(const HiddenText& other) noexcept {
    htmlComments += other.htmlComments;
    invisible += other.invisible;
    bidiControls += other.bidiControls;
    tags += other.tags;
    controls += other.controls;
    return *this;
}

std::string describe(const HiddenText& removed) {
    std::string out;
    appendCount(out, removed.htmlComments, "HTML comment", "HTML comments");
    appendCount(out, removed.invisible, "invisible character", "invisible characters");
    appendCount(out, removed.bidiControls, "bidirectional control", "bidirectional controls");
    appendCount(out, removed.tags, "tag character", "tag characters");
    appendCount(out, removed.controls, "control character", "control characters");
    return out.empty() ? "nothing" : out;
}

CleanedText removeHiddenText(std::string_view text) {
    CleanedText cleaned;
    if (!mayHoldHidden(text)) {
        cleaned.text = text;
        return cleaned;
    }
    HiddenText& removed = cleaned.removed;
    std::string out;
    out.reserve(text.size());
    bool dropped = false;  // a line-ending carriage return, which is not counted
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedRune d = decodeRune(text.substr(i));
        const char32_t rune = d.rune;
        const std::size_t next = i + d.size;
        if (rune == '\r' && next < text.size() && text[next] == '\n') {
            dropped = true;
            i = next;
            continue;
        }
        Kind kind = alwaysRemoved(rune);
        if (kind == Kind::Kept && isJoiner(rune)) {
            const char32_t before = lastRune(out);
            if (before < 0xa0 || isJoiner(before) || !joinsNext(text.substr(next))) {
                kind = Kind::Invisible;
            }
        } else if (kind == Kind::Kept && isSelector(rune)) {
            const char32_t before = lastRune(out);
            if (before <= 0x20 || isSelector(before) || isJoiner(before)) kind = Kind::Invisible;
        }
        switch (kind) {
            case Kind::Control:
                ++removed.controls;
                break;
            case Kind::Bidi:
                ++removed.bidiControls;
                break;
            case Kind::Tag:
                ++removed.tags;
                break;
            case Kind::Invisible:
                ++removed.invisible;
                break;
            case Kind::Kept:
                if (rune == kRuneError && d.size == 1) {
                    appendRune(out, kRuneError);
                } else {
                    out.append(text.substr(i, d.size));
                }
                break;
        }
        i = next;
        // An opening made whole by this character (also one whose pieces only met once something
        // between them was removed) starts a comment.
        if (rune == '-' && out.ends_with(kCommentOpen)) {
            out.resize(out.size() - kCommentOpen.size());
            ++removed.htmlComments;
            i = commentEnd(text, i);
        }
    }
    // Nothing removed: the text as it came, bytes that are not UTF-8 included.
    cleaned.text = removed.any() || dropped ? std::move(out) : std::string(text);
    return cleaned;
}

}  // namespace orvak::events
