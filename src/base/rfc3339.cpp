/*
 * Converts between RFC 3339 text, calendar fields and Time values, and does the arithmetic on
 * them. A Time is an instant, held as Unix seconds and nanoseconds, plus an offset that changes
 * only how the instant reads as a date and clock. Parsing consumes the text from the left, then
 * goes through fromCivil and daysFromCivil to fromUnix, which brings the nanoseconds into range.
 * Formatting runs the other way: the accessors add the offset, split the sum into days and second
 * of day, and turn the days into a date with civilFromDays.
 */
#include "base/rfc3339.h"

#include <ctime>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace orvak {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// C++ division truncates toward zero, which would put moments before 1970 on the wrong day.
// Rounding down gives -1 / 86400 = -1 instead of 0. The result drops by one only when there is a
// remainder and the signs differ.
int64_t floorDiv(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool isLeap(int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly; run() checks the range before
// calling.
unsigned daysInMonth(int64_t year, unsigned month) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Go's time package quotes values in its errors byte by byte: non-ASCII and control bytes as \xNN.
std::string timeQuote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b < 0x20) {
            out += fmt::format("\\x{:02x}", b);
        } else {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Reads RFC 3339 text element by element, reporting the first element that does not match.
class Rfc3339Parser {
public:
    // Both members are views, so the caller's text must outlive the parser. text_ stays whole for
    // error messages while rest_ shrinks as elements are consumed.
    explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

    Result<Time> run() {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        int32_t nanos = 0;
        // number() and literal() store the failure in error_ before returning false, and the
        // short-circuit stops at the first one, so error_ describes the leftmost mismatch.
        if (!number(4, year, "2006") || !literal("-") || !number(2, month, "01"))
            return fail(error_);
        // Each range check comes before the next separator is read, so "2024-13x" reports the
        // month and not the "x".
        if (month < 1 || month > 12) return fail(rangeError("month"));
        if (!literal("-") || !number(2, day, "02")) return fail(error_);
        // Only the limit common to all months is tested here. The real length of the month is
        // checked last, so "2023-02-30T25:00:00Z" reports the hour, not the day.
        if (day < 1 || day > 31) return fail(rangeError("day"));
        if (!literal("T") || !number(2, hour, "15")) return fail(error_);
        if (hour > 23) return fail(rangeError("hour"));
        if (!literal(":") || !number(2, minute, "04")) return fail(error_);
        if (minute > 59) return fail(rangeError("minute"));
        if (!literal(":") || !number(2, second, "05")) return fail(error_);
        if (second > 59) return fail(rangeError("second"));
        // This step cannot fail: a '.' without a digit after it is left in place, and zone() then
        // rejects it.
        fraction(nanos);
        int32_t offset = 0;
        if (!zone(offset)) return fail(error_);
        if (!rest_.empty()) {
            return failText("parsing time " + timeQuote(text_) +
                            ": extra text: " + timeQuote(rest_));
        }
        if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
            return fail(rangeError("day"));
        }
        return fromCivil(year, month, day, hour, minute, second, nanos, offset);
    }

private:
    // The value quoted is all the text still unread, not just the element that failed, so callers
    // must build the error before consuming anything.
    Error elementError(std::string_view valueElem, std::string_view layoutElem) const {
        return Error("parsing time " + timeQuote(text_) + " as " + timeQuote(kLayout) +
                     ": cannot parse " + timeQuote(valueElem) + " as " + timeQuote(layoutElem));
    }

    Error rangeError(std::string_view what) const {
        return Error("parsing time " + timeQuote(text_) + ": " + std::string(what) +
                     " out of range");
    }

    // On failure neither the output nor rest_ changes. Exactly the given count of digits is taken,
    // so a one-digit month fails.
    bool number(std::size_t digits, int& out, std::string_view layoutElem) {
        if (rest_.size() < digits) {
            error_ = elementError(rest_, layoutElem);
            return false;
        }
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (rest_[i] < '0' || rest_[i] > '9') {
                error_ = elementError(rest_, layoutElem);
                return false;
            }
            value = value * 10 + (rest_[i] - '0');
        }
        out = value;
        rest_.remove_prefix(digits);
        return true;
    }

    bool literal(std::string_view expected) {
        if (rest_.substr(0, expected.size()) != expected) {
            error_ = elementError(rest_, expected);
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }

    // An optional fraction: '.' and one or more digits; digits past the ninth are ignored.
    void fraction(int32_t& nanos) {
        if (rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return;
        std::size_t i = 1;
        int32_t value = 0;
        int32_t scale = kNanosPerSecond;
        for (; i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9'; ++i) {
            // The scale falls from 100,000,000 for the first digit to 1 for the ninth, so ".25"
            // gives 200,000,000 + 50,000,000. Later digits are still consumed, or they would be
            // taken for the zone.
            if (scale > 1) {
                scale /= 10;
                value += (rest_[i] - '0') * scale;
            }
        }
        nanos = value;
        rest_.remove_prefix(i);
    }

    bool zone(int32_t& offset) {
        if (!rest_.empty() && rest_[0] == 'Z') {
            rest_.remove_prefix(1);
            // The offset is left untouched, so the zero set by the caller stands for UTC.
            return true;
        }
        const std::string_view zoneText = rest_.substr(0, 6);
        auto digit = [&](std::size_t i) { return zoneText[i] >= '0' && zoneText[i] <= '9'; };
        // substr may return fewer than six characters, so the length test must come first to keep
        // the indexing in bounds.
        if (zoneText.size() < 6 || (zoneText[0] != '+' && zoneText[0] != '-') || !digit(1) ||
            !digit(2) || zoneText[3] != ':' || !digit(4) || !digit(5)) {
            error_ = elementError(rest_, "Z07:00");
            return false;
        }
        const int hours = (zoneText[1] - '0') * 10 + (zoneText[2] - '0');
        const int minutes = (zoneText[4] - '0') * 10 + (zoneText[5] - '0');
        if (hours > 23 || minutes > 59) {
            error_ = Error("parsing time " + timeQuote(text_) + ": timezone " +
                           (hours > 23 ? "hour" : "minute") + " out of range");
            return false;
        }
        // The sign applies to hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
        offset = (hours * 3600 + minutes * 60) * (zoneText[0] == '-' ? -1 : 1);
        rest_.remove_prefix(6);
        return true;
    }

    std::string_view text_;
    std::string_view rest_;
    Error error_;
};

std::string formatWith(const Time& t, bool withFraction) {
    std::string out;
    const int year = t.year();
    if (year < 0) {
        // Widened before negation, because the lowest int has no positive counterpart.
        out = fmt::format("-{:04d}", -static_cast<int64_t>(year));
    } else {
        out = fmt::format("{:04d}", year);
    }
    out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.month(), t.day(), t.hour(),
                       t.minute(), t.second());
    if (withFraction && t.nanosecond() != 0) {
        std::string digits = fmt::format("{:09d}", t.nanosecond());
        // Trailing zeros go, so 120,000,000 ns prints as ".12". The nonzero test above guarantees
        // a digit remains after the point.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    const int32_t offset = t.offsetSeconds();
    if (offset == 0) {
        out += 'Z';
    } else {
        // The magnitude is split and the sign printed separately; dividing a negative offset would
        // put a minus sign on both parts. -19800 becomes 330 minutes, then "-05:30".
        const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
        out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return out;
}

}  // namespace

// Howard Hinnant's days_from_civil: shift the year to start in March so the leap day is last,
// then count whole 400-year eras, years of the era and days of the year.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) noexcept {
    // January and February count as the end of the previous year.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floorDiv(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);  // [0, 399]
    const unsigned dayOfYear =
        (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const unsigned dayOfEra =
        yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;  // [0, 146096]
    // The constant makes 1970-01-01 day 0. That date has shifted year 1969, era 4, year of era 369
    // and day of year 306, so day of era 135080, and 4 * 146097 + 135080 = 719468.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The inverse of daysFromCivil (Hinnant's civil_from_days).
CivilDate civilFromDays(int64_t days) noexcept {
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);  // [0, 146096]
    // Dividing by 365 alone would drift by the leap days, so the days they add are taken out
    // first, with the century and era exceptions put back.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
    const unsigned dayOfYear =
        dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // [0, 365]
    const unsigned mp = (5 * dayOfYear + 2) / 153;                       // [0, 11]
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;             // [1, 31]
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;                    // [1, 12]
    const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The offset is ignored: the zero instant counts as zero in whatever zone it is read.
bool Time::isZero() const noexcept { return unixSeconds_ == Time().unixSeconds_ && nanos_ == 0; }

// One second before the epoch at offset 0 is day -1, and localSecondOfDay() then gives 86399,
// never a negative clock.
int64_t Time::localDays() const noexcept {
    return floorDiv(unixSeconds_ + offset_, kSecondsPerDay);
}

int64_t Time::localSecondOfDay() const noexcept {
    return unixSeconds_ + offset_ - localDays() * kSecondsPerDay;
}

int Time::year() const noexcept { return static_cast<int>(civilFromDays(localDays()).year); }
int Time::month() const noexcept { return static_cast<int>(civilFromDays(localDays()).month); }
int Time::day() const noexcept { return static_cast<int>(civilFromDays(localDays()).day); }
int Time::hour() const noexcept { return static_cast<int>(localSecondOfDay() / 3600); }
int Time::minute() const noexcept { return static_cast<int>(localSecondOfDay() % 3600 / 60); }
int Time::second() const noexcept { return static_cast<int>(localSecondOfDay() % 60); }

// Keeps the instant and changes only its reading; fromCivil is the one to use when the clock
// reading is fixed and the instant must follow.
Time Time::withOffset(int32_t offsetSeconds) const noexcept {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
}

Time Time::add(std::chrono::nanoseconds d) const noexcept {
    const int64_t count = d.count();
    // Both nanosecond parts are below one second in magnitude, so their sum fits int32_t. It may
    // be negative or exceed a second, and fromUnix carries it: 0.2 s minus 0.5 s passes
    // -300,000,000 and becomes second -1 with 700,000,000 ns.
    return fromUnix(unixSeconds_ + count / kNanosPerSecond,
                    nanos_ + static_cast<int32_t>(count % kNanosPerSecond), offset_);
}

std::chrono::nanoseconds Time::sub(const Time& other) const noexcept {
    using Limits = std::numeric_limits<int64_t>;
    int64_t seconds = 0;
    int64_t result = 0;
    // Nanoseconds in 64 bits span about 292 years either way. An overflow in any step yields the
    // nearest limit, with the sign chosen by comparing the two times, since the partial result is
    // unusable by then.
    if (__builtin_sub_overflow(unixSeconds_, other.unixSeconds_, &seconds) ||
        __builtin_mul_overflow(seconds, int64_t{kNanosPerSecond}, &result) ||
        __builtin_add_overflow(result, int64_t{nanos_} - other.nanos_, &result)) {
        return std::chrono::nanoseconds(before(other) ? Limits::min() : Limits::max());
    }
    return std::chrono::nanoseconds(result);
}

// Two times with different offsets are equal when they name the same instant.
bool Time::equal(const Time& other) const noexcept {
    return unixSeconds_ == other.unixSeconds_ && nanos_ == other.nanos_;
}

bool Time::before(const Time& other) const noexcept {
    return unixSeconds_ < other.unixSeconds_ ||
           (unixSeconds_ == other.unixSeconds_ && nanos_ < other.nanos_);
}

bool Time::after(const Time& other) const noexcept { return other.before(*this); }

// Brings the nanoseconds into 0 to 999,999,999, whatever their sign or size on entry. equal() and
// before() compare the fields directly and rely on each instant having this one form.
Time fromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) noexcept {
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    // The remainder takes the sign of the dividend, so a negative value borrows one second.
    if (nsec < 0) {
        nsec += kNanosPerSecond;
        sec -= 1;
    }
    Time t;
    t.unixSeconds_ = sec;
    t.nanos_ = nsec;
    t.offset_ = offsetSeconds;
    return t;
}

Time fromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offsetSeconds) noexcept {
    const int64_t monthIndex = int64_t{month} - 1;
    // Months outside 1 to 12 carry into the year: month 13 of 2023 is January 2024, and month 0 is
    // December 2022.
    const int64_t normYear = year + floorDiv(monthIndex, 12);
    const auto normMonth = static_cast<unsigned>(monthIndex - floorDiv(monthIndex, 12) * 12 + 1);
    // Counting from the first of the month lets a day past its end run on into the next, so April
    // 31 becomes May 1.
    const int64_t days = daysFromCivil(normYear, normMonth, 1) + day - 1;
    // Subtracting the offset turns the local reading into UTC: 10:00 at +02:00 is 08:00.
    const int64_t seconds = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 +
                            second - offsetSeconds;
    return fromUnix(seconds, nanos, offsetSeconds);
}

Time nowLocal() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    {
        // The C library's zone state is shared; re-reading TZ while another thread converts races.
        static std::mutex zoneMu;
        std::lock_guard lock(zoneMu);
        // localtime_r is not required to re-read TZ, so this call lets a changed setting take
        // effect.
        tzset();
        localtime_r(&now.tv_sec, &local);
    }
    // The offset is the one in force at this moment, daylight saving included.
    return fromUnix(now.tv_sec, static_cast<int32_t>(now.tv_nsec),
                    static_cast<int32_t>(local.tm_gmtoff));
}

Time nowUtc() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return fromUnix(now.tv_sec, static_cast<int32_t>(now.tv_nsec), 0);
}

std::string formatRfc3339(const Time& t) { return formatWith(t, false); }

std::string formatRfc3339Nano(const Time& t) { return formatWith(t, true); }

// The parser lives only for this call; the Result owns its error text, so nothing in it points
// back into the input.
Result<Time> parseRfc3339(std::string_view text) { return Rfc3339Parser(text).run(); }

}  // namespace orvak
