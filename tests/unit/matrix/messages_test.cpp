// Sending to and reading from a room against a fake homeserver over HTTPS.

#include "matrix/messages.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_homeserver.h"
#include "support/scoped_env.h"
#include "support/scoped_time_zone.h"
#include "support/test_ca.h"

namespace orvak::matrix {
namespace {

using orvak::testing::FakeHomeserver;
using orvak::testing::FakeResponse;
using orvak::testing::ScopedTimeZone;

// Covers the sending and reading of room messages from URL to printed text. Sends are checked by
// the request the fake server recorded, and reads by the text made from events that were handed to
// the server beforehand. URL building, rendering and clock formatting are also tested directly,
// without a server. Tests that print times fix the time zone first, because the output is in local
// time.
nlohmann::json event(const std::string& type, const std::string& sender, int64_t ts,
                     nlohmann::json content) {
    return {{"type", type},
            {"sender", sender},
            {"event_id", "$e" + std::to_string(ts)},
            {"room_id", "!room:fake.test"},
            {"origin_server_ts", ts},
            {"content", std::move(content)}};
}

class MessagesTest : public ::testing::Test {
protected:
    // Member order matters: ca_ is built first, since both the environment variable and the
    // server's certificate depend on it. SSL_CERT_FILE then makes the client accept the fake
    // server's HTTPS.
    MessagesTest() : env_("SSL_CERT_FILE", ca_.caPath()), server_(ca_) {}

    testing::TestCa ca_;
    testing::ScopedEnv env_;
    FakeHomeserver server_;
};

TEST(MatrixRoomUrlTest, EscapesTheRoomAsOnePathSegment) {
    struct Case {
        const char* homeserver;
        const char* room;
        const char* url;
    };
    // Slashes at the end of the homeserver are dropped but its path, as in /base, is kept. In the
    // room, characters such as ! # / ? % and space are escaped while : @ & = + $ stay. Non-ASCII
    // text is escaped byte by byte, so one accented letter becomes %C3%A9.
    const Case cases[] = {
        {"https://hs", "!abc:example", "https://hs/_matrix/client/v3/rooms/%21abc:example"},
        {"https://hs/", "#alias:example.org",
         "https://hs/_matrix/client/v3/rooms/%23alias:example.org"},
        {"https://hs///", "!a/b?c d%e:ex",
         "https://hs/_matrix/client/v3/rooms/%21a%2Fb%3Fc%20d%25e:ex"},
        {"https://hs/base/", "!x-_.~:@&=+$:ex",
         "https://hs/base/_matrix/client/v3/rooms/%21x-_.~:@&=+$:ex"},
        {"https://hs", "!r\xc3\xa9:ex", "https://hs/_matrix/client/v3/rooms/%21r%C3%A9:ex"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matrixRoomUrl(c.homeserver, c.room), c.url) << c.room;
    }
}

TEST_F(MessagesTest, SendPutsOneTextMessageWithATimeTransactionId) {
    // The transaction id is the send time in nanoseconds since the epoch, so it has to lie between
    // clock readings taken just before and just after the call.
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto eventId =
        matrixSendMessage(server_.url() + "//", server_.token(), "!abc:fake.test", "Hi <b> & \n");
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_TRUE(eventId) << eventId.error().message();
    EXPECT_EQ(*eventId, "$sent1");

    const auto sends = server_.sendRequests();
    ASSERT_EQ(sends.size(), 1u);
    const std::string prefix = "/_matrix/client/v3/rooms/%21abc:fake.test/send/m.room.message/";
    ASSERT_EQ(sends[0].path.rfind(prefix, 0), 0u) << sends[0].path;
    const std::string txnId = sends[0].path.substr(prefix.size());
    ASSERT_FALSE(txnId.empty());
    // Ends the test before std::stoll, which throws on text that does not start with a number.
    ASSERT_EQ(txnId.find_first_not_of("0123456789"), std::string::npos) << txnId;
    EXPECT_GE(std::stoll(txnId), before);
    EXPECT_LE(std::stoll(txnId), after);
    EXPECT_EQ(sends[0].body, R"({"body":"Hi \u003cb\u003e \u0026 \n","msgtype":"m.text"})");
    EXPECT_EQ(sends[0].header("Authorization"), "Bearer " + server_.token());
    EXPECT_EQ(sends[0].header("Content-Type"), "application/json");
}

TEST_F(MessagesTest, ReadPrintsMessagesOldestFirstInLocalTime) {
    // POSIX zone strings count hours west of Greenwich, so a minus sign means ahead of UTC:
    // 22:13:20 UTC shows as 03:43:20 on the next day.
    const ScopedTimeZone zone("XST-5:30");  // UTC+5:30
    // 1700000000000 ms is 22:13:20 UTC.
    server_.setRoomMessages(
        "!abc:fake.test",
        {event("m.room.message", "@b:x", 1700000005000, {{"msgtype", "m.text"}, {"body", "B"}}),
         event("m.room.member", "@c:x", 1700000004000, {{"membership", "join"}}),
         event("m.room.message", "@n:x", 1700000003000, {{"msgtype", "m.notice"}}),
         event("m.room.message", "@bad:x", 1700000002000, "not an object"),
         event("m.room.message", "@m:x", 1700000001000,
               {{"msgtype", "m.text"}, {"body", "line 1\nline 2"}}),
         event("m.room.message", "@a:x", 1700000000000, {{"msgtype", "m.emote"}, {"body", "A"}})});
    const auto text = matrixGetMessages(server_.url() + "/", server_.token(), "!abc:fake.test", 50);
    ASSERT_TRUE(text) << text.error().message();
    // The server's list is newest first, so the text runs through it backwards. The membership
    // event and the message whose content is a string are left out, but the notice without a body
    // still gets a line with empty text. A newline inside a body is printed as it is.
    EXPECT_EQ(*text,
              "[03:43:20] @a:x: A\n"
              "[03:43:21] @m:x: line 1\nline 2\n"
              "[03:43:23] @n:x: \n"
              "[03:43:25] @b:x: B\n");

    const auto reads = server_.messagesRequests();
    ASSERT_EQ(reads.size(), 1u);
    // dir=b asks the homeserver to go backwards from the latest event, which is why the answer has
    // to be reversed for printing.
    EXPECT_EQ(reads[0].target, "/_matrix/client/v3/rooms/%21abc:fake.test/messages?dir=b&limit=50");
    EXPECT_EQ(reads[0].header("Authorization"), "Bearer " + server_.token());
}

TEST_F(MessagesTest, ReadPassesTheLimitOnAndMayPrintNothing) {
    server_.setRoomMessages("#quiet:fake.test",
                            {event("m.room.member", "@c:x", 1, {{"membership", "join"}})});
    const auto text = matrixGetMessages(server_.url(), server_.token(), "#quiet:fake.test", 0);
    ASSERT_TRUE(text) << text.error().message();
    // The room holds just a join, which is not a message, so the result is empty text and not an
    // error.
    EXPECT_EQ(*text, "");
    EXPECT_EQ(server_.messagesRequests().at(0).query, "dir=b&limit=0");
}

TEST(RenderRoomMessagesTest, SkipsMessagesWhoseContentDoesNotDecode) {
    const ScopedTimeZone zone("UTC");
    // Passing nullptr gives a content of JSON null, so the key has to be erased to get an event
    // without any content. The two differ: absent content drops the message, while null reads as
    // an empty body.
    nlohmann::json absent = event("m.room.message", "@absent:x", 4000, nullptr);
    absent.erase("content");
    const nlohmann::json answer = {
        {"chunk",
         {absent, event("m.room.message", "@number:x", 3000, {{"body", 7}}),
          event("m.room.message", "@null:x", 2000, nullptr),
          event("m.room.message", "@ok:x", 1000, {{"body", "hi"}})}}};
    const auto text = renderRoomMessages(answer.dump());
    ASSERT_TRUE(text) << text.error().message();
    // The numeric body costs only its own message; the others are still printed.
    EXPECT_EQ(*text, "[00:00:01] @ok:x: hi\n[00:00:02] @null:x: \n");
}

TEST(LocalClockTimeTest, TwoDigitsEachIn24HourTime) {
    const ScopedTimeZone zone("UTC");
    EXPECT_EQ(localClockTime(1700000000000), "22:13:20");
    // Milliseconds are cut off, not rounded up to :21.
    EXPECT_EQ(localClockTime(1700000000999), "22:13:20");
    // 32703 seconds are 9 * 3600 + 5 * 60 + 3, so each field needs its leading zero.
    EXPECT_EQ(localClockTime(32703000), "09:05:03");
    // One millisecond before the epoch belongs to the second before it. Division that rounds
    // toward zero would give 00:00:00.
    EXPECT_EQ(localClockTime(-1), "23:59:59");
}

TEST_F(MessagesTest, ErrorPaths) {
    // 401: an unknown token; the homeserver's error document, trimmed.
    const auto refused = matrixSendMessage(server_.url(), "wrong", "!abc:fake.test", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN",)"
              R"("error":"Invalid access token passed."})");

    // 404 from a server without the API.
    server_.http().on("GET", "/_matrix/client/v3/rooms/*", FakeResponse::text(404, "\n nope \n"));
    EXPECT_EQ(
        matrixGetMessages(server_.url(), server_.token(), "!abc:fake.test", 5).error().message(),
        "Matrix returned HTTP 404: nope");

    // Answers that are not JSON.
    server_.http().on("*", "/_matrix/client/v3/rooms/*", FakeResponse::text(200, "<html>"));
    EXPECT_EQ(
        matrixSendMessage(server_.url(), server_.token(), "!abc:fake.test", "x").error().message(),
        "parsing response: invalid character '<' looking for beginning of value");
    EXPECT_EQ(
        matrixGetMessages(server_.url(), server_.token(), "!abc:fake.test", 5).error().message(),
        "parsing response: invalid character '<' looking for beginning of value");

    // Nothing listening: the HTTP client's error, unwrapped.
    std::string closedUrl;
    {
        // The server lives just long enough to give a URL with a port; after the block nothing
        // answers there.
        const testing::FakeHttpServer closed(ca_);
        closedUrl = closed.url();
    }
    const auto unreachable = matrixGetMessages(closedUrl, server_.token(), "!abc:fake.test", 5);
    ASSERT_FALSE(unreachable);
    // Only the start is compared, because the reason after the URL comes from the connection
    // attempt and may vary.
    EXPECT_EQ(unreachable.error().message().rfind(
                  "Get \"" + closedUrl +
                      "/_matrix/client/v3/rooms/%21abc:fake.test/messages?dir=b&limit=5\": ",
                  0),
              0u)
        << unreachable.error().message();
}

}  // namespace
}  // namespace orvak::matrix
