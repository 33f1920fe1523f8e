/*
 * Decides under the mutex whether a line is due, then writes it after the lock is released, so
 * slow output does not hold up other callers.
 */
#include "relay/log_limiter.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace orvak::relay {

LogLimiter::LogLimiter(std::chrono::seconds interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

bool LogLimiter::log(std::string_view kind, std::string_view text) {
    const TimePoint now = clock_();
    uint64_t heldBack = 0;
    {
        std::lock_guard lock(mu_);
        auto it = kinds_.find(kind);
        if (it == kinds_.end()) {
            it = kinds_.emplace(std::string(kind), Kind{}).first;
        } else if (now - it->second.lastWritten < interval_) {
            ++it->second.heldBack;
            return false;
        }
        // Reading the count also resets it: after three lines held back, the next one written
        // reports 3 and counting restarts at 0.
        heldBack = std::exchange(it->second.heldBack, 0);
        it->second.lastWritten = now;
    }
    if (heldBack == 0) {
        logLine(text);
    } else {
        logf("{} ({} more like it not logged)", text, heldBack);
    }
    return true;
}

}  // namespace orvak::relay
