/*
 * Converts between duration text and std::chrono nanoseconds, with one unit table serving both
 * directions. Parsing peels number-and-unit pairs off the front of the text and adds each to an
 * int64_t total, giving up at the first malformed pair or overflow. Formatting walks the same
 * table backwards, so its entries must stay in ascending order of size.
 */
#include "base/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace orvak {
namespace {

using Nanos = std::chrono::nanoseconds;

struct Unit {
    std::string_view name;
    int64_t nanos;
};

// Longest names first, so that "ms" is not read as "m" followed by "s".
constexpr std::array<Unit, 6> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Adds `value` times `unit` to `total`; false on overflow.
bool addScaled(int64_t& total, int64_t whole, int64_t fraction, int64_t fractionScale,
               int64_t unit) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Dividing the limit keeps the check itself from overflowing: for hours, `whole` may be at
    // most 2562047.
    if (whole > kMax / unit) return false;
    int64_t part = whole * unit;
    // fraction / fractionScale of a unit, rounded down to whole nanoseconds.
    const auto extra =
        static_cast<int64_t>(static_cast<long double>(fraction) * static_cast<long double>(unit) /
                             static_cast<long double>(fractionScale));
    if (part > kMax - extra) return false;
    part += extra;
    if (total > kMax - part) return false;
    // Reached only after the three range checks, so a failed call leaves `total` as it was.
    total += part;
    return true;
}

}  // namespace

Result<Nanos> parseDuration(std::string_view text) {
    const auto invalid = [&] { return fail("invalid duration {}", quote(text)); };
    if (text == "0") return Nanos{0};
    if (text.empty()) return invalid();
    int64_t total = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        int64_t whole = 0;
        int64_t fraction = 0;
        int64_t fractionScale = 1;
        std::size_t digits = 0;
        std::size_t at = 0;
        for (; at < rest.size() && isDigit(rest[at]); ++at, ++digits) {
            // Leaves room for one more digit: at the bound, times 10 plus 9 still fits in int64_t.
            if (whole > (std::numeric_limits<int64_t>::max() - 9) / 10) return invalid();
            whole = whole * 10 + (rest[at] - '0');
        }
        if (at < rest.size() && rest[at] == '.') {
            for (++at; at < rest.size() && isDigit(rest[at]); ++at, ++digits) {
                // Digits past nanosecond precision do not change the result.
                if (fractionScale < 1'000'000'000'000'000) {
                    // "1.5s" gives whole 1, fraction 5 and scale 10, which addScaled turns into
                    // 1'500'000'000.
                    fraction = fraction * 10 + (rest[at] - '0');
                    fractionScale *= 10;
                }
            }
        }
        // Digits on either side of the point count, so ".5s" passes while "h", ".s" and "-5s"
        // fail.
        if (digits == 0) return invalid();
        rest.remove_prefix(at);
        const Unit* unit = nullptr;
        for (const Unit& candidate : kUnits) {
            // The longest matching name wins: for "ms" both "m" and "ms" match, and "ms" is taken.
            if (hasPrefix(rest, candidate.name) &&
                (unit == nullptr || candidate.name.size() > unit->name.size())) {
                unit = &candidate;
            }
        }
        // Also catches a number with no unit, such as "30".
        if (unit == nullptr) return invalid();
        rest.remove_prefix(unit->name.size());
        if (!addScaled(total, whole, fraction, fractionScale, unit->nanos)) return invalid();
    }
    return Nanos{total};
}

std::string formatDuration(Nanos d) {
    if (d.count() == 0) return "0s";
    std::string out;
    int64_t left = d.count();
    if (left < 0) {
        out += '-';
        // The most negative value has no positive counterpart; one nanosecond is dropped.
        left = left == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                           : -left;
    }
    // Largest unit first, each taking what it can from the rest: 90 s skips "h", gives "1m", then
    // "30s".
    for (auto it = kUnits.rbegin(); it != kUnits.rend(); ++it) {
        const int64_t count = left / it->nanos;
        if (count == 0) continue;
        out += fmt::format("{}{}", count, it->name);
        left -= count * it->nanos;
    }
    return out;
}

}  // namespace orvak
