#include "base/terminal_text.h"

#include <fmt/format.h>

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

bool isSgr(const std::string& sequence) {
    // ESC '[' then digits, ';' and ':' only, then 'm'.
    if (sequence.size() < 3 || sequence.back() != 'm') return false;
    for (std::size_t i = 2; i + 1 < sequence.size(); ++i) {
        const char c = sequence[i];
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
    }
    return true;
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
    if (state_ == State::AfterC2) out += '\xc2';
    // An unfinished escape sequence at the end of the stream is left out.
    state_ = State::Text;
    continuation_ = 0;
    sequence_.clear();
    return out;
}

void TerminalFilter::take(unsigned char byte, std::string& out) {
    if (pendingReturn_) {
        pendingReturn_ = false;
        if (byte != '\n') appendCaret('\r', out);
    }
    switch (state_) {
        case State::AfterC2:
            state_ = State::Text;
            if (byte >= 0x80 && byte <= 0x9f) {
                appendC1(byte, out);
                return;
            }
            out += '\xc2';
            if (byte >= 0x80 && byte <= 0xbf) {
                out += static_cast<char>(byte);
                return;
            }
            break;  // not a continuation: the byte stands on its own
        case State::Escape:
        case State::ControlSequence:
        case State::StringSequence:
        case State::StringEscape:
            endSequence(byte, out);
            return;
        case State::Text:
            break;
    }

    if (continuation_ > 0 && byte >= 0x80 && byte <= 0xbf) {
        --continuation_;
        out += static_cast<char>(byte);
        return;
    }
    continuation_ = 0;
    if (byte == '\t' || byte == '\n') {
        out += static_cast<char>(byte);
    } else if (byte == '\r') {
        pendingReturn_ = true;
    } else if (byte == kEscape && keepColours_) {
        state_ = State::Escape;
        sequence_.assign(1, static_cast<char>(byte));
    } else if (byte < 0x20 || byte == 0x7f) {
        appendCaret(byte, out);
    } else if (byte == 0xc2) {
        state_ = State::AfterC2;
    } else if (byte >= 0x80 && byte <= 0x9f) {
        appendC1(byte, out);
    } else {
        continuation_ = continuationBytes(byte);
        out += static_cast<char>(byte);
    }
}

// One byte of an escape sequence (only read with keepColours_): SGR sequences are written once
// complete, every other one is dropped. A control character that cuts a sequence short ends it
// and is then read as text.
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
                if (isSgr(sequence_)) out += sequence_;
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
        case State::AfterC2:
            return;
    }
}

}  // namespace orvak
