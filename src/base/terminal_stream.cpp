#include "base/terminal_stream.h"

namespace orvak {

TerminalSafeBuffer::~TerminalSafeBuffer() {
    forward(filter_.finish());
    target_.pubsync();
}

TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return filterAndForward(std::string_view(&c, 1)) ? ch : traits_type::eof();
}

std::streamsize TerminalSafeBuffer::xsputn(const char* data, std::streamsize size) {
    if (size <= 0) return 0;
    const auto length = static_cast<std::size_t>(size);
    return filterAndForward(std::string_view(data, length)) ? size : 0;
}

int TerminalSafeBuffer::sync() { return target_.pubsync(); }

bool TerminalSafeBuffer::filterAndForward(std::string_view text) {
    safe_.clear();
    filter_.feed(text, safe_);
    const bool written = forward(safe_);
    // A rare large write does not keep its memory for the rest of the program.
    if (safe_.capacity() > kKeptCapacity) safe_ = std::string();
    return written;
}

bool TerminalSafeBuffer::forward(std::string_view safe) {
    if (safe.empty()) return true;
    const auto size = static_cast<std::streamsize>(safe.size());
    return target_.sputn(safe.data(), size) == size;
}

// The base is built without a buffer; the member buffer is installed once it exists.
TerminalSafeStream::TerminalSafeStream(std::ostream& target)
    : std::ostream(nullptr), buffer_(*target.rdbuf()) {
    rdbuf(&buffer_);
}

}  // namespace orvak
