// The pieces of `dispatcher run` below the command: slot flags, the forge host, the Matrix token
// sources, chat requests and the relay refresher.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/chat_request.h"
#include "dispatcher/commands.h"
#include "dispatcher/relay_refresher.h"
#include "dispatcher/run_settings.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::dispatcher {
namespace {

using namespace std::chrono_literals;

// Everything after the first equals sign is kept as it stands, so an address may hold another one,
// and "c,d" is not split or checked as a URL. The last member, the token, stays empty until the
// tokens are applied.
TEST(SlotFlags, ParseSplitsAtTheFirstEqualsSign) {
    const auto slots = parseSlotFlags(
        {"orvak-slot-1=http://127.0.0.1:19999", "a=http://127.0.0.1:19999/x=1", "b=c,d"});
    ASSERT_TRUE(slots) << slots.error().message();
    EXPECT_EQ(*slots, (std::vector<SlotConfig>{{"orvak-slot-1", "http://127.0.0.1:19999", ""},
                                               {"a", "http://127.0.0.1:19999/x=1", ""},
                                               {"b", "c,d", ""}}));
    EXPECT_EQ(parseSlotFlags({})->size(), 0u);
}

TEST(SlotFlags, ParseRejectsAValueWithoutBothSides) {
    for (const std::string value :
         {"slot-1", "=http://127.0.0.1:19999", "slot-1=", "=", "", "sl\"ot"}) {
        SCOPED_TRACE(value);
        // A good value comes first, to show that one bad value fails the whole list. The message
        // shows the bad value quoted and escaped, which the name with a quote in it tests.
        const auto slots = parseSlotFlags({"ok=http://127.0.0.1:1", value});
        ASSERT_FALSE(slots);
        EXPECT_EQ(slots.error().message(),
                  "invalid --slot " + quote(value) + ": expected name=URL");
    }
}

TEST(SlotFlags, TokensAreAppliedByName) {
    struct Case {
        std::vector<std::string> slots;
        std::vector<std::string> tokens;
        std::vector<SlotConfig> want;  // empty when an error is expected
        std::string error;
    };
    // When a slot is given two tokens, the later one wins, and when two slots share a name, the
    // last of them gets the token. A token may contain equals signs, since the value is split at
    // the first one. A value without a name may be a bare token, so its error does not repeat it.
    const std::vector<Case> cases = {
        {{"s1=u1", "s2=u2"}, {"s1=t1"}, {{"s1", "u1", "t1"}, {"s2", "u2", ""}}, ""},
        {{"s1=u1"}, {"s1=t1", "s1=t2"}, {{"s1", "u1", "t2"}}, ""},
        {{"s1=u1"}, {"s1=a=b"}, {{"s1", "u1", "a=b"}}, ""},
        {{"s1=u1", "s1=u2"}, {"s1=t"}, {{"s1", "u1", ""}, {"s1", "u2", "t"}}, ""},
        {{"s1=u1"}, {}, {{"s1", "u1", ""}}, ""},
        {{"s1=u1"}, {"slot-9=t"}, {}, "--slot-token for \"slot-9\": no --slot named \"slot-9\""},
        {{"s1=u1"},
         {"fj_secret"},
         {},
         "invalid --slot-token: expected name=token (the value is not shown)"},
        {{"s1=u1"},
         {"=fj_secret"},
         {},
         "invalid --slot-token: expected name=token (the value is not shown)"},
        {{"s1=u1"}, {"s1="}, {}, "invalid --slot-token for \"s1\": the token is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        // The tokens are written into the parsed list itself, so success is judged by looking at
        // `slots`; `applied` carries nothing but the outcome.
        auto slots = parseSlotFlags(c.slots);
        ASSERT_TRUE(slots);
        const auto applied = applySlotTokens(*slots, c.tokens);
        if (c.error.empty()) {
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(*slots, c.want);
        } else {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error().message(), c.error);
        }
    }
}

TEST(SlotFlags, TokensComeFromATokenFileWithoutShowingThemInErrors) {
    auto slots = parseSlotFlags({"orvak-slot-1=u1", "orvak-slot-2=u2", "orvak-slot-3=u3"});
    ASSERT_TRUE(slots);
    // Blank lines and lines starting with # are skipped, and spaces around the name and the token
    // are dropped, as is the carriage return of a CRLF file. A slot the file does not name keeps
    // its empty token.
    const auto applied = applySlotTokenFile(
        *slots, "/etc/t", "# provisioned\n\norvak-slot-1=fj_one\r\n  orvak-slot-2 = fj_two  \n");
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*slots, (std::vector<SlotConfig>{{"orvak-slot-1", "u1", "fj_one"},
                                               {"orvak-slot-2", "u2", "fj_two"},
                                               {"orvak-slot-3", "u3", ""}}));

    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"orvak-slot-1=a\nfj_secret\n",
              "--slot-token-file /etc/t: line 2: expected name=token"},
             {"=fj_secret", "--slot-token-file /etc/t: line 1: expected name=token"},
             {"orvak-slot-1=  ",
              "--slot-token-file /etc/t: line 1: the token for \"orvak-slot-1\" is empty"},
             {"\norvak-slot-l=fj_secret",
              "--slot-token-file /etc/t: line 2: no --slot named \"orvak-slot-l\""},
         }) {
        SCOPED_TRACE(error);
        const auto refused = applySlotTokenFile(*slots, "/etc/t", text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), error);
    }
}

TEST(RunSettings, ForgeHostDropsTheSchemeOnly) {
    // The https prefix is removed first and then the http one, so an address carrying both loses
    // both. Port, path and trailing slash stay, and any other scheme is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://forge.example", "forge.example"},
        {"http://forge.example", "forge.example"},
        {"https://forge.example/", "forge.example/"},
        {"http://forge.example:3000/sub", "forge.example:3000/sub"},
        {"forge.example", "forge.example"},
        {"https://http://forge.example", "forge.example"},
        {"ftp://forge.example", "ftp://forge.example"},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(forgeHost(url), host) << url;
    }
}

// Gives each test an empty home directory and clears the variables the lookups read, so that
// tokens of the machine running the tests cannot leak in.
class TokenSources : public ::testing::Test {
protected:
    TokenSources() {
        env_.set("HOME", home_.path())
            .unset("MATRIX_BOT_TOKEN")
            .unset("MATRIX_SYNC_TOKEN")
            .unset("ORVAK_CREDENTIALS_PATH");
    }

    testing::TempDir home_;
    testing::ScopedEnv env_;
};

// The sources are added from the weakest to the strongest, and each step shows that the new one
// wins while the others are still there. An empty variable at the end counts as unset and lets the
// file answer again.
TEST_F(TokenSources, BotTokenFromFlagThenEnvironmentThenFile) {
    EXPECT_EQ(matrixBotToken(""), "");
    home_.writeFile(".config/orvak/matrix-bot-token", "  file-token\n", 0600);
    EXPECT_EQ(matrixBotToken(""), "file-token");
    env_.set("MATRIX_BOT_TOKEN", "env-token");
    EXPECT_EQ(matrixBotToken(""), "env-token");
    EXPECT_EQ(matrixBotToken("flag-token"), "flag-token");
    env_.set("MATRIX_BOT_TOKEN", "");
    EXPECT_EQ(matrixBotToken(""), "file-token");
}

TEST_F(TokenSources, SyncTokenFromFlagThenEnvironmentThenCredentials) {
    const auto none = matrixSyncToken("");
    EXPECT_EQ(none.token, "");
    EXPECT_FALSE(none.fromCredentials);

    // The dispatcher's entry exists but has no Matrix token, while a slot's entry has one. The
    // result must stay empty, because a token belonging to another account is not borrowed.
    home_.writeFile(
        ".config/orvak/credentials.json",
        R"({"orvak-dispatcher":{"forgejo_token":"f"},"orvak-slot-1":{"matrix_token":"s"}})");
    EXPECT_EQ(matrixSyncToken("").token, "");

    home_.writeFile(".config/orvak/credentials.json",
                    R"({"orvak-dispatcher":{"matrix_token":"cred-token"}})");
    const auto discovered = matrixSyncToken("");
    EXPECT_EQ(discovered.token, "cred-token");
    EXPECT_TRUE(discovered.fromCredentials);

    // The credentials file is still there, so this shows the variable going before it.
    // `fromCredentials` must be false again, since it tells where the returned token came from and
    // not whether the file has one.
    env_.set("MATRIX_SYNC_TOKEN", "env-token");
    const auto fromEnv = matrixSyncToken("");
    EXPECT_EQ(fromEnv.token, "env-token");
    EXPECT_FALSE(fromEnv.fromCredentials);
    EXPECT_EQ(matrixSyncToken("flag-token").token, "flag-token");
}

// A file that cannot be parsed gives an empty token and no error, the same result as a missing
// file.
TEST_F(TokenSources, UnreadableCredentialsCountAsNoSyncToken) {
    home_.writeFile(".config/orvak/credentials.json", "{not json");
    const auto source = matrixSyncToken("");
    EXPECT_EQ(source.token, "");
    EXPECT_FALSE(source.fromCredentials);
}

TEST(ChatRequest, PrefixedMessagesBecomeRequests) {
    // The prefix counts in any letter case, after leading blanks, and with no space behind it, so
    // "!claudefix it" asks for "fix it". Nothing behind it gives the default intent. Line breaks
    // inside the request are kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  !CLAUDE   tidy the docs ", "tidy the docs"}, {"!claude", std::string(kDefaultIntent)},
        {"!Claude   \n", std::string(kDefaultIntent)},   {"!claudefix it", "fix it"},
        {"\t!claude fix\nthe build", "fix\nthe build"},
    };
    for (const auto& [text, intent] : cases) {
        SCOPED_TRACE(text);
        const auto event = chatRequest("!room:example", "@alice:example", text);
        ASSERT_TRUE(event);
        // The whole event is compared, so the fields not set here must have kept their defaults.
        WakeupEvent want;
        want.Event = kEventMatrixMessage;
        want.Title = "Matrix message from @alice:example";
        want.User = "@alice:example";
        want.Comment = intent;
        want.MatrixRoomID = "!room:example";
        want.MatrixSource = true;
        EXPECT_EQ(*event, want);
    }
}

TEST(ChatRequest, OtherMessagesAreIgnored) {
    // The prefix must come first and be complete: "!clau" is too short, and in "please !claude do
    // it" it comes too late. The slash form is not accepted from chat.
    for (const std::string text :
         {"hello", "", "   ", "!clau", "please !claude do it", "/claude x"}) {
        EXPECT_FALSE(chatRequest("!room:example", "@alice:example", text)) << text;
    }
}

// Waits (bounded) until `needle` appears in the captured log.
bool logged(const LogCapture& log, const std::string& needle) {
    // The log is searched from its beginning each time, so a text logged before the call is found
    // at once. The steady clock keeps the limit right when the system time changes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Leads the refresher through four answers of the relay, each waited for before the next is set:
// refreshed, failing, refreshed again, and newly registered. The log must tell of the changes and
// stay silent about refreshes that merely repeat.
TEST(RelayRefresher, ReRegistersEachPeriodAndLogsAFailureARecoveryAndALostRegistration) {
    testing::FakeHttpServer relay;
    relay.on("POST", "/register", testing::FakeResponse::text(200, "refreshed\n"));
    LogCapture log;
    const shell::AgentRegistration registration{"o/r", 0, "", "http://127.0.0.1:1/wakeup", ""};
    {
        const shell::RelayRefresher refresher(relay.url(), registration, {},
                                              refreshLog(relay.url(), registration.url), 50ms);
        // Three requests show that the refresh repeats by itself. They are all successful and must
        // leave no line in the log, which is checked at the end.
        ASSERT_TRUE(relay.waitForRequests(3, std::chrono::seconds(20)));
        relay.on("POST", "/register", testing::FakeResponse::text(503, "busy\n"));
        ASSERT_TRUE(logged(log, "dispatcher: relay re-register failed"));
        relay.on("POST", "/register", testing::FakeResponse::text(200, "refreshed\n"));
        ASSERT_TRUE(logged(log, "dispatcher: relay registration refreshed"));
        // The relay restarted on an empty store: the refresh registers anew.
        relay.on("POST", "/register", testing::FakeResponse::text(200, "registered\n"));
        ASSERT_TRUE(logged(log, "dispatcher: relay registration was gone; registered again"));
    }
    // The refresher was destroyed at the end of the block above, before the requests and the log
    // are examined. The zero and the empty strings of the registration are left out of the body,
    // which holds just the repository and the URL.
    for (const auto& request : relay.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, R"({"repo":"o/r","url":"http://127.0.0.1:1/wakeup"})");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("dispatcher: relay re-register failed: relay returned HTTP 503: busy\n"),
              std::string::npos)
        << text;
    const std::string refreshed = "dispatcher: relay registration refreshed relay=" + relay.url() +
                                  " url=http://127.0.0.1:1/wakeup\n";
    // The line must appear exactly once and after the failure. An earlier one would mean that the
    // first, ordinary refreshes were logged, and a second one that those after the recovery were.
    const auto first = text.find(refreshed);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(text.find("re-register failed"), first)
        << "a refresh like the one before is not logged, only the one after a failure: " << text;
    EXPECT_EQ(text.find(refreshed, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("dispatcher: relay registration was gone; registered again relay=" +
                        relay.url() + " url=http://127.0.0.1:1/wakeup\n"),
              std::string::npos)
        << text;
}

// No period is given, so the default applies, and the refresher is destroyed right after it
// starts. Its destructor has to interrupt the wait, not sit it out. The count of zero shows that
// the first request comes after a wait, not at the start.
TEST(RelayRefresher, StopsPromptlyDuringTheWait) {
    testing::FakeHttpServer relay;
    {
        const shell::RelayRefresher refresher(relay.url(), {"o/r", 0, "", "u", ""}, {},
                                              refreshLog(relay.url(), "u"));
    }
    EXPECT_EQ(relay.requestCount(), 0u);
}

}  // namespace
}  // namespace orvak::dispatcher

namespace orvak::dispatcher {
namespace {

TEST(LivenessFlags, ReadDurationsAndRefuseTooShortOnes) {
    const auto defaults = livenessSettings("30s", "10m", "");
    ASSERT_TRUE(defaults) << defaults.error().message();
    EXPECT_EQ(defaults->checkInterval, std::chrono::seconds{30});
    EXPECT_EQ(defaults->lostAfter, std::chrono::minutes{10});
    // An empty or zero --max-busy is accepted and gives a zero duration, whereas the other two
    // settings refuse anything below one second.
    EXPECT_EQ(defaults->maxBusy.count(), 0);
    EXPECT_EQ(livenessSettings("1s", "1m", "8h")->maxBusy, std::chrono::hours{8});
    EXPECT_EQ(livenessSettings("1s", "1m", "0")->maxBusy.count(), 0);

    struct Case {
        const char* interval;
        const char* lostAfter;
        const char* maxBusy;
        std::string error;
    };
    for (
        const Case& c : {
            // A value can fail in two ways. "999ms" and "0" are read as durations and refused for
            // being too short, so a zero needs no unit. "30" has none and is not taken as a
            // duration at all. Each message names the flag and quotes its value.
            Case{"999ms", "10m", "",
                 R"(invalid --slot-check-interval "999ms": must be at least 1s)"},
            Case{"0", "10m", "", R"(invalid --slot-check-interval "0": must be at least 1s)"},
            Case{
                "30", "10m", "",
                R"(invalid --slot-check-interval "30": expected a duration such as 30s, 10m or 8h)"},
            Case{"30s", "0", "", R"(invalid --slot-lost-after "0": must be at least 1s)"},
            Case{"30s", "10m", "eight hours",
                 R"(invalid --max-busy "eight hours": expected a duration such as 30s, 10m or 8h)"},
        }) {
        const auto settings = livenessSettings(c.interval, c.lostAfter, c.maxBusy);
        ASSERT_FALSE(settings) << c.error;
        EXPECT_EQ(settings.error().message(), c.error);
    }
}

}  // namespace
}  // namespace orvak::dispatcher
