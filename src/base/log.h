#pragma once
// The process-wide logger: each line goes to standard error prefixed with the local date and time
// ("2024/05/01 10:20:30 "), in one write(2), so lines from many threads never interleave.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/rfc3339.h"

namespace orvak {

/// Receives one finished log line: prefix, text and the trailing newline.
using LogSink = std::function<void(std::string_view line)>;

/// "YYYY/MM/DD HH:MM:SS " for the clock reading of `t` in its own offset.
std::string logPrefix(const Time& t);

/// A logger writing prefixed lines to a sink, or to standard error when it has none.
class Logger {
public:
    /// A logger writing to standard error.
    Logger() = default;
    /// A logger handing every line to `sink` (called under the logger's lock, one line at a time).
    explicit Logger(LogSink sink) : sink_(std::move(sink)) {}

    /// Writes the local-time prefix, `text` and a newline (none added when `text` ends in one).
    void line(std::string_view text) const;

    /// Formats with {fmt} and writes the result as one line.
    template <typename... Args>
    void printf(fmt::format_string<Args...> format, Args&&... args) const {
        line(fmt::format(format, std::forward<Args>(args)...));
    }

private:
    LogSink sink_;
    mutable std::mutex mu_;
};

/// Writes one line through the process logger (standard error unless redirected).
void logLine(std::string_view text);

/// Formats with {fmt} and writes the result through the process logger.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

/// Redirects the process logger to `sink` (an empty sink restores standard error) and returns the
/// sink it replaces. Meant for tests; prefer LogCapture.
LogSink setProcessLogSink(LogSink sink);

/// While alive, collects every line of the process logger instead of writing it to standard
/// error; restores the previous sink when destroyed. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The captured lines, each with its prefix and without the trailing newline.
    std::vector<std::string> lines() const;
    /// Everything captured, exactly as it would have been written.
    std::string text() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
};

}  // namespace orvak
