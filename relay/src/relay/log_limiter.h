#pragma once
// Rate-limited log lines: a sender that repeats a bad webhook fills no disk. Each kind of line is
// written at most once per interval; the lines held back are counted and named in the next one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/clock.h"

namespace orvak::relay {

/// Decides which lines of each kind are written. Thread-safe.
class LogLimiter {
public:
    explicit LogLimiter(std::chrono::seconds interval = std::chrono::seconds(60),
                        Clock clock = systemClock());

    /// Writes `text` through the process logger when no line of `kind` was written within the
    /// interval, with " (N more like it not logged)" when lines were held back since the last
    /// one; otherwise only counts it. Returns whether it was written.
    bool log(std::string_view kind, std::string_view text);

private:
    struct Kind {
        TimePoint lastWritten;
        uint64_t heldBack = 0;
    };

    std::chrono::seconds interval_;
    Clock clock_;
    std::mutex mu_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace orvak::relay
