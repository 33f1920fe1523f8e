/*
 * Checks log lines from the time prefix to the bytes on standard error. The prefix is tested
 * alone, then through the process-wide logger with LogCapture collecting its lines, then through a
 * Logger with its own sink. The last test uses no capture and points descriptor 2 at a file, so it
 * sees what concurrent threads really write. TZ, the active capture and descriptor 2 belong to the
 * whole process, so each is put back when its scope or helper ends.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak {
namespace {

using ::testing::MatchesRegex;

// Sets TZ for the test's duration and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* saved = std::getenv("TZ")) previous_ = saved;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; the destructor does the same after restoring it.
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, perhaps in the middle of another test.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // Empty when TZ was not set at all, in which case it is unset again rather than set to an
    // empty text.
    std::optional<std::string> previous_;
};

// The clock reading of a "YYYY/MM/DD HH:MM:SS " prefix, as a Time in the given offset.
Time prefixTime(const std::string& line, int32_t offset) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &year, &month, &day, &hour,
                          &minute, &second),
              6)
        << line;
    return fromCivil(year, month, day, hour, minute, second, 0, offset);
}

TEST(LogTest, PrefixIsTheClockReadingInItsOwnOffset) {
    // The offset of 3600 does not shift the clock reading, and the 500 nanoseconds are dropped.
    EXPECT_EQ(logPrefix(fromCivil(2024, 5, 1, 9, 8, 7, 500, 3600)), "2024/05/01 09:08:07 ");
    EXPECT_EQ(logPrefix(parseRfc3339("2024-12-31T23:59:59-05:00").value()), "2024/12/31 23:59:59 ");
    EXPECT_EQ(logPrefix(Time()), "0001/01/01 00:00:00 ");
}

TEST(LogTest, ProcessLoggerWritesLocalTimePrefixedLines) {
    // POSIX zone strings count the other way round: -05:30 means ahead of UTC, 5.5 * 3600 = 19800
    // seconds.
    const ScopedTimeZone zone("XST-05:30");  // UTC+05:30: local and UTC readings differ
    const LogCapture capture;
    const Time before = nowUtc();
    logLine("dispatcher: hello");
    logf("dispatcher: slot {} busy on issue #{}", "orvak-slot-1", 144);
    logLine("already terminated\n");
    logLine("");
    const Time after = nowUtc();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4U) << capture.text();
    EXPECT_THAT(
        lines[0],
        MatchesRegex(
            R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dispatcher: hello$)"));
    // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters long, so the message starts at index 20.
    EXPECT_EQ(lines[1].substr(20), "dispatcher: slot orvak-slot-1 busy on issue #144");
    EXPECT_EQ(lines[2].substr(20), "already terminated");
    // An empty message still gives a line, made of the prefix alone.
    EXPECT_EQ(lines[3].size(), 20U);
    EXPECT_EQ(capture.text().back(), '\n');

    const Time logged = prefixTime(lines[0], 19800);
    // The prefix holds whole seconds, so a line logged at 10:00:00.7 reads 10:00:00 and may seem
    // up to a second older than "before".
    EXPECT_FALSE(logged.before(before.add(-std::chrono::seconds(1))));
    EXPECT_FALSE(logged.after(after));
}

TEST(LogTest, CapturesNestAndRestore) {
    const LogCapture outer;
    logLine("one");
    {
        // Takes over until the block ends; its destructor hands the log back to the outer capture,
        // which therefore never sees "two".
        const LogCapture inner;
        logLine("two");
        EXPECT_EQ(inner.lines().size(), 1U);
    }
    logLine("three");
    const auto lines = outer.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].substr(20), "one");
    EXPECT_EQ(lines[1].substr(20), "three");
}

TEST(LogTest, LoggerInstanceWritesToItsSink) {
    std::vector<std::string> received;
    // The view is copied into a string, as the text behind it need not outlive the call.
    const Logger logger([&received](std::string_view line) { received.emplace_back(line); });
    logger.line("first");
    logger.printf("n={}", 3);
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].substr(20), "first\n");
    EXPECT_EQ(received[1].substr(20), "n=3\n");
}

// Runs `body` with file descriptor 2 pointing at a temporary file and returns what was written.
template <typename Body>
std::string captureStandardError(Body body) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/orvak-log-test-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // The file stays usable through its descriptor and vanishes when the last one is closed, so no
    // path needs cleaning up.
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    // The body has to join its threads before it returns: descriptor 2 is switched back right
    // after it.
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string content;
    // Duplicated descriptors share one file position, which now stands at the end of what was
    // written.
    lseek(file, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(n));
    close(file);
    return content;
}

TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    // 200 characters fit the 255 that the scan below accepts, plus the final NUL in its buffer of
    // 256.
    const std::string padding(200, 'x');
    const std::string written = captureStandardError([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &padding] {
                for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, padding);
            });
        }
        for (auto& thread : threads) thread.join();
    });

    std::istringstream stream(written);
    std::set<std::pair<int, int>> seen;
    for (std::string line; std::getline(stream, line);) {
        int t = -1, i = -1;
        char rest[256] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "thread %d line %d %255s", &t, &i, rest), 3)
            << line;
        // The whole line is rebuilt and compared, so even a fragment of another thread's line
        // inside the padding fails.
        ASSERT_EQ(line.substr(20), fmt::format("thread {} line {} {}", t, i, padding));
        seen.emplace(t, i);
    }
    // The set holds distinct pairs, so a line written twice cannot make up for a lost one among
    // the 8 * 300 = 2400.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace orvak
