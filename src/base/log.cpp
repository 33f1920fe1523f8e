#include "base/log.h"

#include "base/terminal_text.h"

#include <unistd.h>
#include <cerrno>

namespace orvak {
namespace {

// Writes the whole line to standard error; one write(2) unless the kernel takes only part of it.
void writeToStderr(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard error
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string finishLine(std::string_view text) {
    // Log lines quote what clients and servers sent; their control characters are shown, not
    // obeyed, by the terminal or pager that shows the log.
    std::string line = logPrefix(nowLocal());
    line.append(terminalSafe(text));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

// The process logger's destination: one logger for the whole process.
struct ProcessLog {
    std::mutex mu;
    LogSink sink;
};

ProcessLog& processLog() {
    static ProcessLog log;
    return log;
}

}  // namespace

std::string logPrefix(const Time& t) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.year(), t.month(), t.day(),
                       t.hour(), t.minute(), t.second());
}

void Logger::line(std::string_view text) const {
    const std::string line = finishLine(text);
    std::lock_guard lock(mu_);
    if (sink_) {
        sink_(line);
    } else {
        writeToStderr(line);
    }
}

void logLine(std::string_view text) {
    const std::string line = finishLine(text);
    ProcessLog& log = processLog();
    std::lock_guard lock(log.mu);
    if (log.sink) {
        log.sink(line);
    } else {
        writeToStderr(line);
    }
}

LogSink setProcessLogSink(LogSink sink) {
    ProcessLog& log = processLog();
    std::lock_guard lock(log.mu);
    std::swap(log.sink, sink);
    return sink;
}

struct LogCapture::State {
    mutable std::mutex mu;
    std::string text;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    previous_ = setProcessLogSink([state = state_](std::string_view line) {
        std::lock_guard lock(state->mu);
        state->text.append(line);
    });
}

LogCapture::~LogCapture() { setProcessLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
    const std::string all = text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string LogCapture::text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
}

}  // namespace orvak
