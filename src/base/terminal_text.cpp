#include "base/terminal_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/invisible_characters.h"
#include "base/text.h"

namespace orvak {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr std::size_t kMessageBodyBytes = 4096;
// An escape sequence longer than this is not one a log needs; it is dropped where it stands.
constexpr std::size_t kMaxSequenceBytes = 256;

void appendCaret(unsigned char byte, std::string& out) {
    if (byte == 0x7f) {
        out += "^?";
    } else {
        out += '^';
        out += static_cast<char>(byte + 0x40);
    }
}

void appendC1(unsigned char code, std::string& out) {
    out += "M-";
    appendCaret(static_cast<unsigned char>(code - 0x80), out);
}

int continuationBytes(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 1;
    if (lead >= 0xe0 && lead <= 0xef) return 2;
    if (lead >= 0xf0 && lead <= 0xf4) return 3;
    return 0;
}

void appendCodePoint(char32_t rune, std::string& out) {
    out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(rune));
}

bool isSgr(const std::string& sequence) {
    // ESC '[' then digits, ';' and ':' only, then 'm'.
    if (sequence.size() < 3 || sequence.back() != 'm') return false;
    for (std::size_t i = 2; i + 1 < sequence.size(); ++i) {
        const char c = sequence[i];
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
    }
    return true;
}

// An SGR sequence without the attributes that flash or hide text: 5 and 6 (blink), 8
// (conceal). The arguments of an extended colour (38, 48 or 58 then 5;n or 2;r;g;b) are
// colours, not attributes, and are kept. Empty when nothing is left: "ESC[m" would reset.
std::string visibleSgr(const std::string& sequence) {
    const std::string_view parameters(sequence.data() + 2, sequence.size() - 3);
    std::string kept;
    bool anyKept = false;
    bool dropped = false;
    int colourArguments = 0;  // arguments still due to an extended colour; -1: its selector
    std::size_t start = 0;
    while (start <= parameters.size()) {
        std::size_t end = parameters.find(';', start);
        if (end == std::string_view::npos) end = parameters.size();
        const std::string_view token = parameters.substr(start, end - start);
        start = end + 1;
        bool keep = true;
        if (colourArguments == -1) {
            colourArguments = token == "5" ? 1 : token == "2" ? 3 : 0;
        } else if (colourArguments > 0) {
            --colourArguments;
        } else if (token == "38" || token == "48" || token == "58") {
            colourArguments = -1;
        } else {
            const std::size_t digits = token.find_first_not_of('0');
            const std::string_view value =
                digits == std::string_view::npos ? std::string_view{} : token.substr(digits);
            keep = !(value == "5" || value == "6" || value == "8");
        }
        if (!keep) {
            dropped = true;
            continue;
        }
        if (anyKept) kept += ';';
        kept += token;
        anyKept = true;
    }
    if (!dropped) return sequence;
    if (!anyKept) return {};
    return "\x1b[" + kept + "m";
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    TerminalFilter filter;
    std::string safe = filter.feed(text);
    safe += filter.finish();
    return safe;
}

std::string serverBodyForMessage(std::string_view body) {
    if (body.size() <= kMessageBodyBytes) return terminalSafe(body);
    // Cut at a character boundary: back off continuation bytes.
    std::size_t cut = kMessageBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80) --cut;
    return terminalSafe(body.substr(0, cut)) + fmt::format(" … ({} more bytes)", body.size() - cut);
}

std::string TerminalFilter::feed(std::string_view piece) {
    std::string out;
    feed(piece, out);
    return out;
}

void TerminalFilter::feed(std::string_view piece, std::string& out) {
    out.reserve(out.size() + piece.size());
    for (const char c : piece) take(static_cast<unsigned char>(c), out);
}

std::string TerminalFilter::finish() {
    std::string out;
    if (pendingReturn_) appendCaret('\r', out);
    pendingReturn_ = false;
    releaseJoiner(out);
    // An unfinished character stands as it is; an unfinished escape sequence is left out.
    out += character_;
    character_.clear();
    continuation_ = 0;
    afterEmoji_ = false;
    state_ = State::Text;
    sequence_.clear();
    return out;
}

void TerminalFilter::take(unsigned char byte, std::string& out) {
    if (pendingReturn_) {
        pendingReturn_ = false;
        if (byte != '\n') appendCaret('\r', out);
    }
    if (state_ != State::Text) {
        endSequence(byte, out);
        return;
    }
    if (continuation_ > 0) {
        if (byte >= 0x80 && byte <= 0xbf) {
            character_ += static_cast<char>(byte);
            if (--continuation_ == 0) endCharacter(out);
            return;
        }
        // Not a continuation: the bytes read so far stand on their own.
        releaseJoiner(out);
        out += character_;
        character_.clear();
        continuation_ = 0;
    }
    const int expected = continuationBytes(byte);
    if (expected > 0) {
        // The start of a character: a held joiner waits for it.
        character_.assign(1, static_cast<char>(byte));
        continuation_ = expected;
        return;
    }
    releaseJoiner(out);
    afterEmoji_ = false;
    if (byte == '\t' || byte == '\n') {
        out += static_cast<char>(byte);
    } else if (byte == '\r') {
        pendingReturn_ = true;
    } else if (byte == kEscape && escapes_ != Escapes::Shown) {
        state_ = State::Escape;
        sequence_.assign(1, static_cast<char>(byte));
    } else if (byte < 0x20 || byte == 0x7f) {
        appendCaret(byte, out);
    } else if (byte >= 0x80 && byte <= 0x9f) {
        appendC1(byte, out);
    } else {
        out += static_cast<char>(byte);
    }
}

void TerminalFilter::endCharacter(std::string& out) {
    const DecodedRune decoded = decodeRune(character_);
    const bool valid = decoded.size == character_.size();
    const char32_t rune = valid ? decoded.rune : kRuneError;
    if (heldJoiner_) {
        heldJoiner_ = false;
        if (valid && isEmojiPiece(rune)) {
            appendRune(out, kZeroWidthJoiner);
        } else {
            appendCodePoint(kZeroWidthJoiner, out);
        }
    }
    const bool joinerMayFollow = afterEmoji_;
    afterEmoji_ = false;
    if (!valid) {
        out += character_;  // invalid UTF-8 passes as it came
    } else if (rune >= 0x80 && rune <= 0x9f) {
        appendC1(static_cast<unsigned char>(rune), out);
    } else if (rune == kZeroWidthJoiner && joinerMayFollow) {
        heldJoiner_ = true;
    } else if (rune == kZeroWidthJoiner || isInvisibleCharacter(rune)) {
        appendCodePoint(rune, out);
    } else {
        out += character_;
        afterEmoji_ = isEmojiPiece(rune) || rune == kEmojiPresentation || rune == kCombiningKeycap;
    }
    character_.clear();
}

void TerminalFilter::releaseJoiner(std::string& out) {
    if (!heldJoiner_) return;
    heldJoiner_ = false;
    appendCodePoint(kZeroWidthJoiner, out);
}

// One byte of an escape sequence (read unless escapes are shown): SGR sequences are written once
// complete when colours are kept, every other one is dropped. A control character that cuts a
// sequence short ends it and is then read as text.
void TerminalFilter::endSequence(unsigned char byte, std::string& out) {
    sequence_ += static_cast<char>(byte);
    const auto drop = [this] {
        state_ = State::Text;
        sequence_.clear();
    };
    if (sequence_.size() > kMaxSequenceBytes) {
        drop();
        return;
    }
    switch (state_) {
        case State::Escape:
            if (byte == '[') {
                state_ = State::ControlSequence;
            } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
                state_ = State::StringSequence;  // OSC, DCS, APC, PM, SOS: up to ST or BEL
            } else if (byte >= 0x20 && byte <= 0x2f) {
                // an intermediate byte: the sequence goes on
            } else if (byte >= 0x30 && byte <= 0x7e) {
                drop();
            } else {
                drop();
                take(byte, out);
            }
            return;
        case State::ControlSequence:
            if (byte >= 0x40 && byte <= 0x7e) {
                if (escapes_ == Escapes::Coloured && isSgr(sequence_)) out += visibleSgr(sequence_);
                drop();
            } else if (byte < 0x20 || byte > 0x7e) {
                drop();
                take(byte, out);
            }
            return;
        case State::StringSequence:
            if (byte == 0x07) {
                drop();
            } else if (byte == kEscape) {
                state_ = State::StringEscape;
            }
            return;
        case State::StringEscape:
            if (byte == '\\') {
                drop();
            } else {
                state_ = State::StringSequence;
            }
            return;
        case State::Text:
            return;
    }
}

}  // namespace orvak
