#pragma once
// Wall-clock instants with a zone offset, and their RFC 3339 text as Go writes and reads it.
// Covers the whole proleptic Gregorian range that RFC 3339 text can name, including the zero time
// 0001-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak {

/// An instant (seconds and nanoseconds since 1970-01-01T00:00:00Z) together with the zone offset
/// its clock reading is shown in. A default-constructed Time is the zero time,
/// 0001-01-01T00:00:00Z.
struct Time {
public:
    /// The zero time.
    Time() = default;

    /// Whether this is the zero time instant (the offset does not matter, as in Go).
    bool isZero() const noexcept;

    /// Seconds since 1970-01-01T00:00:00Z (negative before it).
    int64_t unixSeconds() const noexcept { return unixSeconds_; }
    /// The nanoseconds within the second, 0–999999999.
    int32_t nanosecond() const noexcept { return nanos_; }
    /// The zone offset east of UTC, in seconds.
    int32_t offsetSeconds() const noexcept { return offset_; }

    /// The clock reading in the time's own offset: year (e.g. 2024), month 1–12, day 1–31,
    /// hour 0–23, minute 0–59, second 0–59.
    int year() const noexcept;
    int month() const noexcept;
    int day() const noexcept;
    int hour() const noexcept;
    int minute() const noexcept;
    int second() const noexcept;

    /// The same instant shown with another zone offset.
    Time withOffset(int32_t offsetSeconds) const noexcept;
    /// The same instant shown in UTC.
    Time utc() const noexcept { return withOffset(0); }

    /// The instant `d` later (earlier when negative), same offset.
    Time add(std::chrono::nanoseconds d) const noexcept;
    /// The duration from `other` to this instant (saturates like Go's Time.Sub).
    std::chrono::nanoseconds sub(const Time& other) const noexcept;

    /// Whether both denote the same instant, whatever their offsets.
    bool equal(const Time& other) const noexcept;
    /// Whether this instant is before / after `other`.
    bool before(const Time& other) const noexcept;
    bool after(const Time& other) const noexcept;

    /// Same instant and same offset.
    friend bool operator==(const Time&, const Time&) = default;

    friend Time fromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) noexcept;

private:
    // Days since 1970-01-01 and seconds into that day of the local clock reading.
    int64_t localDays() const noexcept;
    int64_t localSecondOfDay() const noexcept;

    int64_t unixSeconds_ = -62135596800;  // 0001-01-01T00:00:00Z
    int32_t nanos_ = 0;
    int32_t offset_ = 0;
};

/// The time `sec` seconds plus `nsec` nanoseconds after 1970-01-01T00:00:00Z, shown with the zone
/// offset `offsetSeconds` east of UTC. `nsec` outside 0–999999999 is carried into the seconds.
Time fromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds = 0) noexcept;

/// The time of the given clock reading in the zone `offsetSeconds` east of UTC (fields out of
/// their usual range are normalised, as Go's time.Date does).
Time fromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offsetSeconds) noexcept;

/// The current time, shown with the local zone's offset (TZ is re-read on every call).
Time nowLocal();

/// The current time in UTC.
Time nowUtc();

/// "2006-01-02T15:04:05Z07:00" layout: whole seconds, "Z" for offset 0, else "+hh:mm"/"-hh:mm".
std::string formatRfc3339(const Time& t);

/// As formatRfc3339, with the fraction of the second written when non-zero, trailing zeros
/// trimmed (Go's RFC3339Nano): "2024-05-01T10:20:30.5+02:00".
std::string formatRfc3339Nano(const Time& t);

/// Parses RFC 3339 text ("2024-05-01T10:20:30Z", "2024-05-01T10:20:30.123-07:30"; 'T' and 'Z'
/// upper case only), keeping the text's offset. Errors read like Go's time.Parse errors:
/// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> parseRfc3339(std::string_view text);

/// Days since 1970-01-01 of a proleptic Gregorian date (month 1–12, day 1–31).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) noexcept;

/// A calendar date (proleptic Gregorian).
struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

/// The proleptic Gregorian date `days` days after 1970-01-01.
CivilDate civilFromDays(int64_t days) noexcept;

}  // namespace orvak
