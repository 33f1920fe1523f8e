// The status page: GET / (server-rendered, with its security headers), GET /status, the recent
// activity and the texts the page and `dispatcher status` share.

#include "dispatcher/status_routes.h"

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dispatcher/status_page.h"
#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

// "'sha256-<base64>'" of `text`, as a Content-Security-Policy names an allowed script or style.
std::string cspHashOf(const std::string& text) {
    // The buffer has room for the largest digest OpenSSL makes; SHA-256 fills 32 bytes of it, and
    // `length` tells how many to encode.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::array<unsigned char, 128> encoded{};
    // EVP_EncodeBlock returns the length without the NUL it appends: 32 digest bytes become 44
    // characters, well within the 128 of `encoded`. Passing `written` on keeps the zero bytes
    // after the text out of the string.
    const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), written) + "'";
}

// The text between `open` and `close` in `html` ("" when absent).
std::string between(const std::string& html, const std::string& open, const std::string& close) {
    const auto start = html.find(open);
    if (start == std::string::npos) return "";
    // The search for `close` starts behind `open`, so an earlier `close` in the page cannot give
    // an end that lies before the start.
    const auto end = html.find(close, start + open.size());
    if (end == std::string::npos) return "";
    return html.substr(start + open.size(), end - start - open.size());
}

// The dispatcher's routes and its status page on a server of the test's own.
class StatusPageTest : public ::testing::Test {
protected:
    // Both members exist by the time SetUp runs, so the callback can mount the page through
    // `this`.
    void SetUp() override {
        h.startServer([this](net::HttpServer& server) { page.mount(server); });
    }
    // The extra routes belong to the fixture: they stop before it goes.
    void TearDown() override { h.stopServer(); }

    // `h` has to be declared before `page`, whose initializer dereferences `h.dispatcher`. Members
    // are destroyed in reverse order, so `page` goes first, while `h` still exists; that is why
    // the server must already be stopped in TearDown.
    Harness h{{kSlot1, kSlot2}, notServed()};
    StatusPage page{*h.dispatcher,
                    StatusSettings{"https://forge.example", "https://relay.example", nowLocal()}};
};

// The hashes are computed from the body as served, so every byte between the tags counts, white
// space included. A browser refuses an inline script or style whose hash differs from the one in
// the header, which would leave the page without it.
TEST_F(StatusPageTest, PageAllowsOnlyItsOwnScriptAndStyle) {
    const auto response = h.request("GET", "/");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer");
    const std::string policy = response.header("Content-Security-Policy");
    const std::string script = between(response.body, "<script>", "</script>");
    const std::string style = between(response.body, "<style>", "</style>");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    // The policy is compared as one string, so adding, dropping or reordering a directive means
    // changing this text too.
    EXPECT_EQ(policy, "default-src 'none'; script-src " + cspHashOf(script) + "; style-src " +
                          cspHashOf(style) +
                          "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                          "form-action 'none'; frame-ancestors 'none'");
    // Nothing else is loaded: no other script, style sheet or inline handler.
    EXPECT_EQ(response.body.find("<script", response.body.find("<script>") + 1), std::string::npos);
    EXPECT_EQ(response.body.find("<link"), std::string::npos);
    // The hash in style-src covers the style element, not style attributes, which a browser would
    // block under this policy. The leading space limits the search to attributes.
    EXPECT_EQ(response.body.find(" style="), std::string::npos);
    // No request has been sent yet, so both slots must have a row, and each row carries its state
    // in an attribute.
    for (const std::string& name : {kSlot1, kSlot2}) {
        EXPECT_NE(response.body.find("<tr data-slot=\"" + name + "\" data-state=\"free\">"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(response.body.find(R"(<b id="repo">dorvel/orvak</b>)"), std::string::npos);
    EXPECT_NE(response.body.find(R"(<a href="/">Refresh</a>)"), std::string::npos);

    struct Refused {
        const char* method;
        const char* path;
    };
    // 405 and not 404: the paths exist, but not for these methods.
    for (const auto& refused : {Refused{"POST", "/"}, Refused{"DELETE", "/status"}}) {
        EXPECT_EQ(h.request(refused.method, refused.path).status, 405) << refused.path;
    }
}

TEST_F(StatusPageTest, OutsideTextIsShownAsTextOnly) {
    const std::string hostile = "<img src=x onerror=alert(1)>";
    // Both slots take the first two requests; the third waits.
    for (int issue : {7, 8, 9}) {
        // Only issue 9 carries the markup, so it is the queue that shows it. The "/claude " prefix
        // is not part of the intent, as the comparison with `hostile` alone further down shows.
        const std::string intent = issue == 9 ? hostile : "fix it";
        ASSERT_EQ(h.request("POST", "/wakeup", commentEvent(issue, "/claude " + intent)).status,
                  200);
    }
    // The checks below rest on this: had issue 9 been given a slot, there would be no queue row to
    // look at.
    ASSERT_EQ(h.queue().size(), 1u);

    const std::string html = h.request("GET", "/").body;
    // Both halves are needed: the raw text would also be absent if the page dropped the intent
    // altogether, so the escaped form has to be found as well.
    EXPECT_EQ(html.find(hostile), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find(R"(<a href="https://forge.example/dorvel/orvak/issues/9" rel="noreferrer">)"
                        "dorvel/orvak #9</a>"),
              std::string::npos);
    EXPECT_NE(html.find(R"(<span id="queue-count">(1)</span>)"), std::string::npos);

    const auto status = h.request("GET", "/status");
    EXPECT_EQ(status.header("Content-Type"), "application/json");
    // The JSON holds no raw '<' at all, yet the parsed intent equals the original, so the escaping
    // loses nothing.
    EXPECT_EQ(status.body.find('<'), std::string::npos);
    const auto decoded = nlohmann::json::parse(status.body);
    EXPECT_EQ(decoded["queue"][0]["intent"], hostile);
    EXPECT_EQ(decoded["queue_length"], 1);
    EXPECT_EQ(decoded["slots"][0]["state"], "busy");
    EXPECT_EQ(decoded["relay"]["url"], "https://relay.example");
}

TEST_F(StatusPageTest, ActivityIsRecordedNewestFirst) {
    // Issue 7 takes slot 1, issue 8 takes slot 2, and issue 9 finds no free slot and is queued.
    for (int issue : {7, 8, 9}) {
        ASSERT_EQ(h.request("POST", "/wakeup",
                            commentEvent(issue, "/claude work " + std::to_string(issue)))
                      .status,
                  200);
    }
    ASSERT_EQ(h.request("POST", "/slot/free", R"({"slot":"orvak-slot-1"})").status, 200);
    // Freeing slot 1 lets the waiting issue 9 have it, and that happens in the background. Without
    // this wait the refusal below could be recorded before the assignment, and the expected order
    // would not be stable.
    h.dispatcher->waitForBackground();
    ASSERT_EQ(
        h.request("POST", "/wakeup", commentEvent(5, "/claude elsewhere", "other/repo")).status,
        403);

    struct Seen {
        std::string_view kind;
        std::string slot;
        int64_t issue;
        std::string detail;
    };
    // Read from the bottom up, this is the order of events: 7 and 8 assigned, 9 queued, slot 1
    // freed, 9 assigned to slot 1, the foreign event refused. Issue 9 appears twice, once without
    // a slot while it waits and once with it. An entry without an issue holds 0, as the freed one
    // does.
    const std::vector<Seen> expected{
        {kActivityRefused, "", 5, "event for another repository"},
        {kActivityAssigned, kSlot1, 9, "work 9"},
        {kActivityFreed, kSlot1, 0, ""},
        {kActivityQueued, "", 9, "work 9"},
        {kActivityAssigned, kSlot2, 8, "work 8"},
        {kActivityAssigned, kSlot1, 7, "work 7"},
    };
    const auto activity = h.dispatcher->recentActivity();
    // A size mismatch must end the test here, since the loop indexes `activity` by the length of
    // `expected`.
    ASSERT_EQ(activity.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(activity[i].Kind, expected[i].kind);
        EXPECT_EQ(activity[i].Slot, expected[i].slot);
        EXPECT_EQ(activity[i].Issue, expected[i].issue);
        EXPECT_EQ(activity[i].Detail, expected[i].detail);
        // The time comes from the clock, so the test only asks that one was set.
        EXPECT_FALSE(activity[i].At.isZero());
    }
}

TEST(StatusActivityLogTest, KeepsTheLastHundredNewestFirst) {
    int changes = 0;
    // The callback must run for every entry, including those that push an old one out, hence 150
    // calls for 150 records.
    ActivityLog log([&changes] { ++changes; });
    for (int i = 1; i <= 150; ++i) {
        ActivityEntry entry;
        entry.Issue = i;
        log.record(entry);
    }
    const auto entries = log.newestFirst();
    ASSERT_EQ(entries.size(), kActivityKept);
    EXPECT_EQ(entries.front().Issue, 150);
    // With 100 entries kept out of 150, the oldest left is 150 - 100 + 1 = 51.
    EXPECT_EQ(entries.back().Issue, 51);
    EXPECT_EQ(changes, 150);
}

TEST(StatusTextsTest, DurationsInWordsAndFirstLines) {
    struct Case {
        int64_t seconds;
        const char* words;
    };
    // No more than two units are shown, and smaller remainders are cut off, not rounded. 7505 is 2
    // * 3600 + 5 * 60 + 5 and loses its last 5 seconds; 90000 is 86400 + 3600; three days and 59
    // seconds stay "3 days". A unit that is zero is left out, and a count of 1 takes the singular.
    for (const auto& c :
         {Case{0, "just now"}, Case{1, "1 second"}, Case{45, "45 seconds"}, Case{60, "1 minute"},
          Case{61, "1 minute 1 second"}, Case{7200, "2 hours"}, Case{7505, "2 hours 5 minutes"},
          Case{90000, "1 day 1 hour"}, Case{3 * 86400 + 59, "3 days"}}) {
        EXPECT_EQ(durationInWords(c.seconds), c.words) << c.seconds;
    }
    EXPECT_EQ(firstLine("  fix it\nmore\n"), "fix it");
    // The limit counts bytes, not characters: each é takes two, so a cut at 3 would split the
    // second one, and the text is shortened to the 2 bytes before it. The ellipsis comes on top of
    // the limit.
    EXPECT_EQ(firstLine("ééé", 3), "é…");
    // An ampersand already in the text is escaped once, and those of the new entities are not
    // escaped again: "<" gives "&lt;", not "&amp;lt;".
    EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace orvak::dispatcher::test

namespace orvak::dispatcher::test {
namespace {

TEST(StatusJsonTest, EveryTextComesBackAsSentWithMarkupEscaped) {
    // Quote, backslash, line feed and tab need JSON escapes, "<&>" is markup, é is two bytes of
    // UTF-8, and the last three escaped bytes are U+2028, a line separator.
    const std::string odd = "a\"b\\c\n\t<&>é\xe2\x80\xa8 plain";
    StatusReport report;
    report.Repository = odd;
    report.Version = "0.1.0";
    // Durations are taken from the report's own `Now`, not from the clock: 1700000000 - 1699999000
    // gives 1000 seconds of uptime, and the slot busy since 1699999940 gives 60.
    report.Now = fromUnix(1700000000, 0);
    report.StartedAt = fromUnix(1699999000, 0);
    SlotRow slot;
    slot.Name = "orvak-slot-1";
    slot.State = "busy";
    slot.Intent = odd;
    slot.BusySince = fromUnix(1699999940, 0);
    report.Slots.push_back(slot);
    // The length is a field of its own and may exceed the number of rows: 3 is reported although
    // one row follows.
    report.QueueLength = 3;
    QueueRow row;
    row.Position = 1;
    row.User = odd;
    report.Queue.push_back(row);
    ActivityEntry entry;
    entry.Kind = "queued";
    entry.Detail = odd;
    report.Activity.push_back(entry);

    const std::string text = statusJson(report);
    // The line feed is checked along with the markup: the whole document has to stay on one line.
    for (const char c : {'<', '>', '&', '\n'}) EXPECT_EQ(text.find(c), std::string::npos) << c;
    const auto decoded = nlohmann::json::parse(text);
    EXPECT_EQ(decoded["repository"], odd);
    EXPECT_EQ(decoded["uptime_seconds"], 1000);
    EXPECT_EQ(decoded["slots"][0]["intent"], odd);
    EXPECT_EQ(decoded["slots"][0]["busy_seconds"], 60);
    // A time that was never set is written as an empty string, not as a date; the same goes for
    // `queued_at` below.
    EXPECT_EQ(decoded["slots"][0]["last_seen"], "");
    EXPECT_EQ(decoded["queue_length"], 3);
    EXPECT_EQ(decoded["queue"][0]["user"], odd);
    EXPECT_EQ(decoded["queue"][0]["queued_at"], "");
    EXPECT_EQ(decoded["activity"][0]["detail"], odd);
    EXPECT_EQ(decoded["relay"]["state"], "not registered");
}

}  // namespace
}  // namespace orvak::dispatcher::test
