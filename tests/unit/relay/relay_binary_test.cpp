// The built orvak-relay program, end to end: configuration, a signed webhook delivered to a
// registered listener, and a clean stop on SIGTERM.

#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "relay_harness.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"

namespace orvak::relay {
namespace {

using namespace std::chrono_literals;
using orvak::testing::ChildOptions;
using orvak::testing::ChildProcess;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::Stream;

const std::vector<std::string> kRelayEnv = {"ORVAK_RELAY_SECRET", "ORVAK_RELAY_SECRET_FILE",
                                            "ORVAK_RELAY_LISTEN", "ORVAK_RELAY_STATE_FILE"};

TEST(RelayProgram, RefusesToStartWithoutASecret) {
    orvak::testing::TempDir dir;
    ChildOptions options;
    options.unsetEnv = kRelayEnv;
    const auto result = orvak::testing::runCommand(
        ORVAK_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--state-file", dir.file("state.json")},
        options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(
                  "no webhook secret configured: give --secret-file or set ORVAK_RELAY_SECRET, or "
                  "pass --allow-unsigned to accept unsigned webhooks\n"),
              std::string::npos)
        << result.err;
}

TEST(RelayProgram, DeliversASignedWebhookAndStopsOnSigterm) {
    orvak::testing::TempDir dir;
    const std::string secretFile = dir.writeFile("secret", "  s3cret\n", 0600);
    FakeHttpServer listener;
    listener.on("POST", "/wakeup", FakeResponse::text(200, ""));

    ChildOptions options;
    options.unsetEnv = kRelayEnv;
    options.env = {{"ORVAK_RELAY_STATE_FILE", dir.file("state/relay.json")}};
    auto started = ChildProcess::start(
        ORVAK_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--secret-file", secretFile}, options);
    ASSERT_TRUE(started) << started.error().message();
    auto& relay = **started;
    ASSERT_TRUE(relay.waitForOutput("relay: listening on", 20s, Stream::Stderr))
        << relay.readStderr();
    std::smatch match;
    const std::string log = relay.readStderr();
    ASSERT_TRUE(
        std::regex_search(log, match, std::regex("relay: listening on (127\\.0\\.0\\.1:[0-9]+)\n")))
        << log;
    const std::string base = "http://" + match[1].str();

    const net::HttpClient client(20s);
    auto registered =
        client.post(base + "/register",
                    R"({"repo":"sample/app","issue":7,"url":")" + listener.url() + R"(/wakeup"})",
                    {{"Content-Type", "application/json"}});
    ASSERT_TRUE(registered) << registered.error().message();
    EXPECT_EQ(registered->status, 200);

    const auto sample = test::loadSample("issue_comment-created-on-issue");
    auto delivered =
        client.post(base + "/forgejo", sample.body, test::forgeHeaders(sample, "s3cret"));
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(delivered->status, 202);
    ASSERT_TRUE(listener.waitForRequests(1, 20s));
    EXPECT_EQ(
        listener.requests()[0].body,
        R"({"event":"issue_comment","repo":"sample/app","issue":7,"title":"Login page shows a blank screen",)"
        R"("user":"bob","comment":"I can reproduce this on main."})");
    EXPECT_NE(dir.readFile("state/relay.json").find(listener.url()), std::string::npos);

    relay.signal(SIGTERM);
    const auto status = relay.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->success()) << relay.readStderr();
    EXPECT_NE(relay.readStderr().find("relay: shutting down (terminated)\n"), std::string::npos);
    EXPECT_EQ(relay.readStderr().find("s3cret"), std::string::npos) << "the secret is never logged";
}

}  // namespace
}  // namespace orvak::relay
