#pragma once
// An output stream whose text reaches its destination through TerminalFilter: the program's
// standard output and standard error, so that nothing a server sends and a command prints can
// move the cursor, retitle the window or clear the screen, on a terminal or in a file shown later.

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/terminal_text.h"

namespace orvak {

/// A stream buffer that filters what is written and hands it on to `target` at once (it holds
/// only the bytes of a character or sequence not yet complete), so that its text and text written
/// to `target` directly stay in order.
class TerminalSafeBuffer : public std::streambuf {
public:
    explicit TerminalSafeBuffer(std::streambuf& target) : target_(target) {}
    /// Writes what is still held and flushes the target.
    ~TerminalSafeBuffer() override;
    TerminalSafeBuffer(const TerminalSafeBuffer&) = delete;
    TerminalSafeBuffer& operator=(const TerminalSafeBuffer&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    // Filters `text` into safe_ and hands the result on.
    bool filterAndForward(std::string_view text);
    bool forward(std::string_view safe);

    static constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

    std::streambuf& target_;
    TerminalFilter filter_;
    std::string safe_;  // reused for every write
};

/// An std::ostream over a TerminalSafeBuffer.
class TerminalSafeStream : public std::ostream {
public:
    explicit TerminalSafeStream(std::ostream& target);
    TerminalSafeStream(const TerminalSafeStream&) = delete;
    TerminalSafeStream& operator=(const TerminalSafeStream&) = delete;

private:
    TerminalSafeBuffer buffer_;
};

}  // namespace orvak
