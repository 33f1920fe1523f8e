#pragma once
// The wall clock as the relay reads it; injectable so that tests can move time forward.

#include <chrono>
#include <functional>

namespace orvak::relay {

/// A point on the wall clock.
using TimePoint = std::chrono::system_clock::time_point;

/// Reads the current time; the relay's parts take one so tests can supply their own.
using Clock = std::function<TimePoint()>;

/// The system clock.
inline Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace orvak::relay
