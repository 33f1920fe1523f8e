// The documents exchanged with the relay and the slots, byte for byte.

#include <gtest/gtest.h>

#include "base/json.h"
#include "dispatcher/event.h"

namespace orvak::dispatcher {
namespace {

// Fills Comment as well, although the expected dispatch text has no key for it: the words a slot
// receives come from the separate intent argument.
WakeupEvent issueEvent() {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = "dorvel/orvak";
    event.Issue = 144;
    event.Title = "Flaky test in CI";
    event.User = "dev1";
    event.Comment = "/claude fix the flaky test";
    return event;
}

TEST(DispatchMessage, CarriesTheRequestInKeyOrder) {
    EXPECT_EQ(
        dispatchMessage("http://192.168.1.20:18081", "", "", "fix the flaky test", issueEvent()),
        R"({"dispatcher_url":"http://192.168.1.20:18081","event":"dispatch","intent":"fix the flaky test","issue":144,"repo":"dorvel/orvak","title":"Flaky test in CI","user":"dev1"})");
}

// Each case compares the whole text, so a key that moves, appears or disappears fails it. repo,
// title, user and issue stay even when empty or 0, while the token and matrix keys appear only
// when there is something to put in them.
TEST(DispatchMessage, Cases) {
    WakeupEvent chat;
    chat.Event = "matrix_message";
    // MatrixSource is not set here, yet the chat cases expect "matrix_source":true, so the message
    // must derive it from the other fields of the event.
    chat.MatrixRoomID = "!room:x";
    chat.User = "@a:x";
    WakeupEvent empty;
    empty.Event = "issue_comment";
    struct Case {
        std::string name;
        std::string token;
        std::string botToken;
        std::string intent;
        WakeupEvent event;
        std::string expected;
    };
    // A bot token is written only for a chat event: "bot" with the chat event gives
    // matrix_bot_token, and the same "bot" with the forge event leaves no trace.
    const std::vector<Case> cases = {
        {"empty request keeps repo, title, user and issue 0", "", "", "x", empty,
         R"({"dispatcher_url":"U","event":"dispatch","intent":"x","issue":0,"repo":"","title":"","user":""})"},
        {"slot token", "tok", "", "x", empty,
         R"({"dispatcher_url":"U","event":"dispatch","forgejo_token":"tok","intent":"x","issue":0,"repo":"","title":"","user":""})"},
        {"chat without bot token", "", "", "x", chat,
         R"({"dispatcher_url":"U","event":"dispatch","intent":"x","issue":0,"matrix_room_id":"!room:x","matrix_source":true,"repo":"","title":"","user":"@a:x"})"},
        {"chat with bot token", "", "bot", "x", chat,
         R"({"dispatcher_url":"U","event":"dispatch","intent":"x","issue":0,"matrix_bot_token":"bot","matrix_room_id":"!room:x","matrix_source":true,"repo":"","title":"","user":"@a:x"})"},
        {"forge request never carries the bot token", "", "bot", "x", empty,
         R"({"dispatcher_url":"U","event":"dispatch","intent":"x","issue":0,"repo":"","title":"","user":""})"},
        {"html characters are escaped", "", "", "a<b>&c", empty,
         R"({"dispatcher_url":"U","event":"dispatch","intent":"a\u003cb\u003e\u0026c","issue":0,"repo":"","title":"","user":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatchMessage("U", c.token, c.botToken, c.intent, c.event), c.expected);
    }
}

TEST(StopMessage, HasExactlyThreeKeys) {
    EXPECT_EQ(stopMessage("dorvel/orvak", 144),
              R"({"event":"stop","issue":144,"repo":"dorvel/orvak"})");
    // An empty repo and issue 0 are still written out, so the three keys are there for any input.
    EXPECT_EQ(stopMessage("", 0), R"({"event":"stop","issue":0,"repo":""})");
}

TEST(BroadcastMessage, RewritesTheObjectAsAMap) {
    // The object is parsed and written anew: keys are sorted, spaces go, and numbers pass through
    // a double, so 1.50 becomes 1.5 and 12345678901234567890 becomes 12345678901234567000.
    // "event":"broadcast" is added only when the key is absent; an existing 5 or "" is kept as it
    // is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message":"x","event":"restart"})", R"({"event":"restart","message":"x"})"},
        {R"({"message":"x"})", R"({"event":"broadcast","message":"x"})"},
        {R"( { "z" : 1.50 , "a" : [ 100 , 1e21 ] , "n" : 12345678901234567890 } )",
         R"({"a":[100,1e+21],"event":"broadcast","n":12345678901234567000,"z":1.5})"},
        {R"({"event":5})", R"({"event":5})"},
        {R"({"event":""})", R"({"event":""})"},
        {R"({"m":"<&>"})", R"({"event":"broadcast","m":"\u003c\u0026\u003e"})"},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        auto message = broadcastMessage(body);
        // Must be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(message) << message.error().message();
        EXPECT_EQ(*message, expected);
    }
}

TEST(BroadcastMessage, RejectsAnythingButAnObject) {
    // Besides values of another type, this covers text after a complete object ({"a":1} x) and a
    // number too large for a double (1e400). They all give the same error text.
    for (const char* body :
         {"null", "[1]", "\"hi\"", "3", "", "{", R"({"a":1} x)", R"({"a":1e400})"}) {
        SCOPED_TRACE(body);
        auto message = broadcastMessage(body);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().message(), "invalid JSON");
    }
}

}  // namespace
}  // namespace orvak::dispatcher
