// The built program's matrix-send and matrix-read against a fake homeserver over HTTPS.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvak_run.h"
#include "support/fake_homeserver.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orvak {
namespace {

using e2e::expectFailure;
using testing::ChildOptions;
using testing::CommandResult;
using testing::FakeHomeserver;

// Checks how matrix-send and matrix-read choose a token, build their requests and print what comes
// back. Each test gets its own directory, certificate authority and HTTPS homeserver, and run()
// starts orvak with an environment that points it there. Tests then look at two sides: the output
// and exit status of the program, and the requests the server recorded. Since the server outlives
// a single run, a test that counts requests over several runs has to clear them or mind the order
// of its steps.
class MatrixMessagingE2E : public ::testing::Test {
protected:
    MatrixMessagingE2E() : server_(ca_, "@bot:fake.test", "slot-token") {}

    // Runs orvak in `relative` (created under the temporary directory) with `env` added.
    CommandResult run(const std::vector<std::string>& args,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      std::optional<std::string> input = std::nullopt,
                      const std::string& relative = "work") {
        ChildOptions options = e2e::optionsIn(tmp_, relative);
        // SSL_CERT_FILE makes orvak accept the certificate of the fake server, and TZ fixes the
        // clock times that matrix-read prints.
        options.env.insert(options.env.end(), {{"SSL_CERT_FILE", ca_.caPath()},
                                               {"TZ", "UTC"},
                                               {"ORVAK_MATRIX_HOMESERVER", server_.url()}});
        options.env.insert(options.env.end(), env.begin(), env.end());
        // Tokens set in the shell that starts the tests would change which one orvak picks. Tests
        // that want one of these variables pass it in env, which therefore has to win over this
        // list.
        options.unsetEnv = {"MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "ORVAK_CREDENTIALS_PATH",
                            "ORVAK_MATRIX_SERVER_NAME"};
        options.stdinText = std::move(input);
        return e2e::runOrvak(args, options);
    }

    testing::TempDir tmp_;
    // Must stay above server_: members are built in the order of declaration, and the server's
    // constructor takes the authority.
    testing::TestCa ca_;
    FakeHomeserver server_;
};

TEST_F(MatrixMessagingE2E, SendPipesStandardInputWithItsNewline) {
    // The homeserver is given with a trailing slash, and the path checked below must still begin
    // with a single one.
    const CommandResult result =
        run({"matrix-send", "!abc:fake.test", "--stdin", "--homeserver", server_.url() + "/"},
            {{"MATRIX_TOKEN", "slot-token"}}, "done <ok>\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "$sent1\n");
    EXPECT_EQ(result.err, "");
    const auto sends = server_.sendRequests();
    ASSERT_EQ(sends.size(), 1u);
    // rfind with position 0 tests for a prefix. In the room id "!" is escaped to %21 while ":"
    // stays; what follows the last slash is left open.
    EXPECT_EQ(
        sends[0].path.rfind("/_matrix/client/v3/rooms/%21abc:fake.test/send/m.room.message/", 0),
        0u)
        << sends[0].path;
    // In this raw string \n is a backslash and a letter, as in the JSON sent: the newline from
    // standard input is kept, and the angle brackets are escaped.
    EXPECT_EQ(sends[0].body, R"({"body":"done \u003cok\u003e\n","msgtype":"m.text"})");
}

TEST_F(MatrixMessagingE2E, TokenOrderEnvironmentThenSlotThenBotToken) {
    tmp_.writeFile("home/.config/orvak/credentials.json",
                   R"({"orvak-slot-2":{"matrix_token":"slot-token"}})", 0600);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        const char* dir;
        const char* bearer;
    };
    // Each case takes away the source that won before. The slot comes from the directory:
    // orvak-slot-2/src lies below one named like the entry in the credentials file, "elsewhere"
    // does not, so there the saved token is passed over.
    const Case cases[] = {
        {"MATRIX_TOKEN first",
         {{"MATRIX_TOKEN", "env-token"}, {"MATRIX_BOT_TOKEN", "bot-token"}},
         "orvak-slot-2/src",
         "env-token"},
        {"then the slot's", {{"MATRIX_BOT_TOKEN", "bot-token"}}, "orvak-slot-2/src", "slot-token"},
        {"then the bot's", {{"MATRIX_BOT_TOKEN", "bot-token"}}, "elsewhere", "bot-token"},
    };
    for (const Case& c : cases) {
        // Without this the second case would find two sends and fail the count.
        server_.http().clearRequests();
        // The result is dropped on purpose: only the token that was sent matters, not whether the
        // server takes it.
        run({"matrix-send", "#room:fake.test", "--body", "hi"}, c.env, std::nullopt, c.dir);
        const auto sends = server_.sendRequests();
        ASSERT_EQ(sends.size(), 1u) << c.name;
        EXPECT_EQ(sends[0].header("Authorization"), std::string("Bearer ") + c.bearer) << c.name;
        EXPECT_EQ(sends[0].path.rfind("/_matrix/client/v3/rooms/%23room:fake.test/send/", 0), 0u);
    }
}

TEST_F(MatrixMessagingE2E, ReadPrintsTheLatestMessagesOldestFirst) {
    // Listed newest first, the order that dir=b asks for, so orvak has to turn them round before
    // printing.
    server_.setRoomMessages("!abc:fake.test",
                            {testing::roomMessage("@b:fake.test", "second"),
                             testing::roomMessage("@a:fake.test", "first\nand more", "m.notice")});
    const CommandResult result =
        run({"matrix-read", "!abc:fake.test", "--limit", "2"}, {{"MATRIX_TOKEN", "slot-token"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // roomMessage stamps 1700000000000 ms: 22:13:20 UTC.
    EXPECT_EQ(result.out,
              "[22:13:20] @a:fake.test: first\nand more\n"
              "[22:13:20] @b:fake.test: second\n");
    EXPECT_EQ(server_.messagesRequests().at(0).query, "dir=b&limit=2");
}

TEST_F(MatrixMessagingE2E, ReadShowsControlCharactersInCaretNotation) {
    server_.setRoomMessages("!abc:fake.test",
                            {testing::roomMessage("@b\x1b]0;t\x07:fake.test", "hi\x1b[2J\r\n")});
    const CommandResult result =
        run({"matrix-read", "!abc:fake.test"}, {{"MATRIX_TOKEN", "slot-token"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The sender is cleaned like the body. The body's own \r\n becomes one newline and the end of
    // the entry adds another, hence the empty line.
    EXPECT_EQ(result.out, "[22:13:20] @b^[]0;t^G:fake.test: hi^[[2J\n\n");
}

TEST_F(MatrixMessagingE2E, Failures) {
    expectFailure(run({"matrix-send", "!abc:fake.test", "--stdin", "--body", "x"},
                      {{"MATRIX_TOKEN", "slot-token"}}, "ignored"),
                  "--body and --stdin are mutually exclusive");
    // No token is set here either, yet the complaint is about the body: that check comes before
    // the search for a token.
    expectFailure(run({"matrix-send", "!abc:fake.test", "--stdin"}, {}, ""),
                  "message body is empty; use --body or --stdin");
    expectFailure(run({"matrix-send", "!abc:fake.test", "--body", "x"}),
                  "no Matrix token found; set MATRIX_TOKEN, run 'orvak matrix provision --save', "
                  "or set MATRIX_BOT_TOKEN");
    expectFailure(run({"matrix-read"}), "accepts 1 arg(s), received 0");
    // All the failures above are found before anything is sent. The case below does reach the
    // server, so it must stay after this check.
    EXPECT_EQ(server_.http().requestCount(), 0u);

    // The server's answer becomes part of the message, which expectFailure wants both at the start
    // and at the end of standard error.
    expectFailure(run({"matrix-read", "!abc:fake.test"}, {{"MATRIX_TOKEN", "stale"}}),
                  R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN",)"
                  R"("error":"Invalid access token passed."})");
}

// The help text is built from the environment at run time, and needs no token.
TEST_F(MatrixMessagingE2E, HelpShowsTheHomeserverAndServerNameInForce) {
    const CommandResult result =
        run({"matrix-send", "--help"}, {{"ORVAK_MATRIX_SERVER_NAME", "chat.example"}});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("(default \"" + server_.url() + "\")"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  orvak matrix-send '!abc123:chat.example' --body \"Hello\"\n"),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace orvak
