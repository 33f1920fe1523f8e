#pragma once
// Sets the local time zone (TZ) for the lifetime of an object and restores it afterwards.

#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace orvak::testing {

/// TZ is `zone` while the object lives; the C library re-reads it (tzset) on both ends. Use it
/// only while no other thread of the test reads the environment or converts local time.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        env_.emplace("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone() {
        env_.reset();  // restore TZ first, then let the library see it
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace orvak::testing
