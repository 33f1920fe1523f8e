/*
 * Checks the Time type and its RFC 3339 text form. A Time carries an instant together with a UTC
 * offset: the clock fields and the formatted text follow the offset, while comparison and
 * subtraction go by the instant. The tests parse text and format it back, compare error messages
 * in full, and then cover the day arithmetic below it, overflow at the ends of the range and the
 * local zone.
 */
#include "base/rfc3339.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(Rfc3339Test, RoundTripsOffsetsAndFractions) {
    // Each text is already in the form the formatter writes, with no trailing zeros in the
    // fraction and Z for a zero offset, so it has to come back unchanged.
    const std::string texts[] = {
        "2024-05-01T10:20:30Z",
        "2024-05-01T10:20:30+02:00",
        "2024-05-01T10:20:30-07:30",
        "2024-05-01T10:20:30.5Z",
        "2024-05-01T10:20:30.123456789+05:45",
        "2024-02-29T23:59:59.000000001-00:30",
        "1969-12-31T23:59:59.1-01:00",
        "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999Z",
    };
    for (const auto& text : texts) {
        const auto parsed = parseRfc3339(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
        EXPECT_EQ(formatRfc3339Nano(*parsed), text);
    }
}

TEST(Rfc3339Test, KeepsTheClockReadingOfTheTextsOffset) {
    // The fields below are those written in the text, not converted to UTC, and .250 is 250000000
    // ns.
    const Time t = parseRfc3339("2024-05-01T23:30:15.250-02:00").value();
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 5);
    EXPECT_EQ(t.day(), 1);
    EXPECT_EQ(t.hour(), 23);
    EXPECT_EQ(t.minute(), 30);
    EXPECT_EQ(t.second(), 15);
    EXPECT_EQ(t.nanosecond(), 250000000);
    EXPECT_EQ(t.offsetSeconds(), -7200);
    // This form leaves the fraction out; the Nano form keeps it without trailing zeros.
    EXPECT_EQ(formatRfc3339(t), "2024-05-01T23:30:15-02:00");
    // 23:30:15 at -02:00 is two hours later in UTC, which falls on the next day.
    EXPECT_EQ(formatRfc3339Nano(t.utc()), "2024-05-02T01:30:15.25Z");
    // equal compares instants only, while == also sees that the offsets differ.
    EXPECT_TRUE(t.equal(t.utc()));
    EXPECT_FALSE(t == t.utc());

    // Both texts name the same instant, so the offset has to be subtracted: 12:20:30 - 2 h =
    // 10:20:30.
    EXPECT_EQ(parseRfc3339("2024-05-01T10:20:30Z").value().unixSeconds(), 1714558830);
    EXPECT_EQ(parseRfc3339("2024-05-01T12:20:30+02:00").value().unixSeconds(), 1714558830);
    // Only nine digits of the fraction fit in nanoseconds; the tenth has no effect.
    EXPECT_EQ(parseRfc3339("2024-05-01T10:20:30.1234567891Z").value().nanosecond(), 123456789);
    EXPECT_EQ(formatRfc3339Nano(parseRfc3339("2024-05-01T10:20:30.500+00:00").value()),
              "2024-05-01T10:20:30.5Z");
}

TEST(Rfc3339Test, ZeroTimeIsYearOne) {
    const Time zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(formatRfc3339(zero), "0001-01-01T00:00:00Z");
    EXPECT_EQ(formatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
    EXPECT_EQ(zero.year(), 1);
    EXPECT_EQ(zero.month(), 1);
    EXPECT_EQ(zero.day(), 1);
    // The day number of 0001-01-01 times the seconds of a day: -719162 * 86400.
    EXPECT_EQ(zero.unixSeconds(), -62135596800);
    EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z").value().isZero());
    // Being zero depends on the instant alone, so another offset changes the text but not isZero.
    EXPECT_TRUE(zero.withOffset(3600).isZero());
    EXPECT_EQ(formatRfc3339(zero.withOffset(3600)), "0001-01-01T01:00:00+01:00");
    EXPECT_FALSE(fromUnix(0, 0).isZero());
    EXPECT_FALSE(zero.add(std::chrono::nanoseconds(1)).isZero());
}

TEST(Rfc3339Test, RejectsMalformedTextInGoWords) {
    const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
    // A layout error quotes the rest of the text from the part that failed, then the layout piece
    // expected there: "2024-5-01T10:20:30Z" stops at the month, so "5-01T10:20:30Z" is set against
    // "01". Values that have the right shape but lie outside their range get a shorter message
    // without the layout. A second of 60 is refused, so leap seconds cannot be read. Bytes that
    // are not valid UTF-8 appear as \x escapes in the quoted text.
    const std::pair<std::string, std::string> cases[] = {
        {"x", R"(parsing time "x")" + layout + R"("x" as "2006")"},
        {"", R"(parsing time "")" + layout + R"("" as "2006")"},
        {"24-05-01T10:20:30Z",
         R"(parsing time "24-05-01T10:20:30Z")" + layout + R"("24-05-01T10:20:30Z" as "2006")"},
        {"2024-05-01", R"(parsing time "2024-05-01")" + layout + R"("" as "T")"},
        {"2024-05-01 10:20:30Z",
         R"(parsing time "2024-05-01 10:20:30Z")" + layout + R"(" 10:20:30Z" as "T")"},
        {"2024-05-01t10:20:30Z",
         R"(parsing time "2024-05-01t10:20:30Z")" + layout + R"("t10:20:30Z" as "T")"},
        {"2024-5-01T10:20:30Z",
         R"(parsing time "2024-5-01T10:20:30Z")" + layout + R"("5-01T10:20:30Z" as "01")"},
        {"2024-05-01T10:20:30",
         R"(parsing time "2024-05-01T10:20:30")" + layout + R"("" as "Z07:00")"},
        {"2024-05-01T10:20:30z",
         R"(parsing time "2024-05-01T10:20:30z")" + layout + R"("z" as "Z07:00")"},
        {"2024-05-01T10:20:30.Z",
         R"(parsing time "2024-05-01T10:20:30.Z")" + layout + R"(".Z" as "Z07:00")"},
        {"2024-05-01T10:20:30+0200",
         R"(parsing time "2024-05-01T10:20:30+0200")" + layout + R"("+0200" as "Z07:00")"},
        {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
        {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
        {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
        {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
        {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
        {"2024-05-01T10:20:60Z", R"(parsing time "2024-05-01T10:20:60Z": second out of range)"},
        {"2024-05-01T10:20:30+24:00",
         R"(parsing time "2024-05-01T10:20:30+24:00": timezone hour out of range)"},
        {"2024-05-01T10:20:30-01:60",
         R"(parsing time "2024-05-01T10:20:30-01:60": timezone minute out of range)"},
        {"2024-05-01T10:20:30Zjunk",
         R"(parsing time "2024-05-01T10:20:30Zjunk": extra text: "junk")"},
        {"\xff\"", R"(parsing time "\xff\"")" + layout + R"("\xff\"" as "2006")"},
    };
    for (const auto& [text, message] : cases) {
        const auto parsed = parseRfc3339(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message);
    }
}

TEST(CivilDateTest, ConvertsBothWays) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(daysFromCivil(1, 1, 1), -719162);
    // Days before 1970 are negative, and the day just before it is -1 rather than 0.
    EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
    // Covers about 2190 years on each side of 1970. The step of 97 days is no multiple of a week,
    // a month or a year, so the samples land on varied dates.
    for (int64_t days = -800000; days <= 800000; days += 97) {
        const CivilDate date = civilFromDays(days);
        ASSERT_EQ(daysFromCivil(date.year, date.month, date.day), days);
    }
    // 2024 is a leap year, so February 29 must survive the round trip and not become March 1.
    const CivilDate leap = civilFromDays(daysFromCivil(2024, 2, 29));
    EXPECT_EQ(leap.year, 2024);
    EXPECT_EQ(leap.month, 2U);
    EXPECT_EQ(leap.day, 29U);
}

TEST(TimeTest, ArithmeticAndNormalisation) {
    const Time t = fromCivil(2024, 13, 1, 0, 0, 0, 0, 3600);  // month 13 is January next year
    EXPECT_EQ(formatRfc3339(t), "2025-01-01T00:00:00+01:00");
    // A negative nanosecond part borrows from the seconds: 10 s - 1 ns is 9.999999999 s.
    EXPECT_EQ(formatRfc3339Nano(fromUnix(10, -1)), "1970-01-01T00:00:09.999999999Z");

    const Time later = t.add(std::chrono::milliseconds(1500));
    EXPECT_EQ(formatRfc3339Nano(later), "2025-01-01T00:00:01.5+01:00");
    EXPECT_EQ(later.sub(t), std::chrono::milliseconds(1500));
    EXPECT_EQ(t.sub(later), std::chrono::milliseconds(-1500));
    // 1.5 s - 2.5 s goes one second back past midnight, which changes the year as well.
    EXPECT_EQ(formatRfc3339Nano(later.add(std::chrono::milliseconds(-2500))),
              "2024-12-31T23:59:59+01:00");
    EXPECT_TRUE(t.before(later));
    EXPECT_TRUE(later.after(t));
    EXPECT_EQ(t.sub(Time()), std::chrono::nanoseconds::max());  // beyond 292 years saturates
    // The opposite order saturates at the other end, so the sign of the result stays right.
    EXPECT_EQ(Time().sub(t), std::chrono::nanoseconds::min());
}

TEST(TimeTest, NowLocalCarriesTheZoneOffset) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv can invalidate the pointer; afterwards "saved" is only compared with
    // null, to tell an unset TZ from an empty one.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TZ", "XST-05:30", 1);
    // The checks from here on are EXPECTs: a failing ASSERT would return before TZ is put back,
    // and later tests would run in this zone.
    const Time now = nowLocal();
    EXPECT_EQ(now.offsetSeconds(), 19800);
    // The date and time take 19 characters, so the rest is the offset.
    EXPECT_EQ(formatRfc3339(now).substr(19), "+05:30");
    const Time utc = nowUtc();
    // sub compares instants, so the zone must not show: an offset counted by mistake would make a
    // difference of 330 minutes.
    EXPECT_LT(std::chrono::abs(utc.sub(now)), std::chrono::minutes(5));
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The C library may keep the zone it read earlier, so it has to be told of the restored value.
    tzset();
}

}  // namespace
}  // namespace orvak
