// The built orvak-relay program, end to end: configuration, a signed webhook delivered to a
// registered listener, and a clean stop on SIGTERM.

#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "relay_harness.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/test_wakeup_key.h"
#include "trust/request_signature.h"

namespace orvak::relay {
namespace {

using namespace std::chrono_literals;
using orvak::testing::ChildOptions;
using orvak::testing::ChildProcess;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::Stream;

// These tests run the built relay as a child process and talk to it as a forge and a listener
// would. The variables listed here are removed from each child's environment, so settings on the
// machine running the tests cannot leak in. Each relay listens on a port the system chooses, and
// the tests read that port from its log before they send anything. The usual path is to start the
// relay, register the fake listener, post a signed webhook and watch what arrives. Two tests then
// stop the relay midway and start it again on the same state file, to see that accepted deliveries
// are not lost.
const std::vector<std::string> kRelayEnv = {
    "ORVAK_RELAY_SECRET", "ORVAK_RELAY_SECRET_FILE",         "ORVAK_RELAY_LISTEN",
    "ORVAK_RELAY_TOKEN",  "ORVAK_RELAY_REGISTER_TOKEN_FILE", "ORVAK_RELAY_STATE_FILE",
    "ORVAK_WAKEUP_KEY",   "ORVAK_WAKEUP_KEY_FILE",           "CREDENTIALS_DIRECTORY"};

// Without a webhook secret or a registration token the program must exit by itself with status 1
// and name the options that would help. A token file holding just a line break counts as empty and
// does not pass for a configured token.
TEST(RelayProgram, RefusesToStartWithoutASecretOrARegistrationToken) {
    orvak::testing::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{},
              {{"ORVAK_RELAY_TOKEN", "t"}},
              "no webhook secret configured: give --secret-file or set ORVAK_RELAY_SECRET, or "
              "pass --allow-unsigned to accept unsigned webhooks\n"},
             {{},
              {{"ORVAK_RELAY_SECRET", "s"}},
              "no registration token configured: give --register-token-file or set "
              "ORVAK_RELAY_TOKEN, or pass --allow-open-registration to accept registrations from "
              "anyone\n"},
             {{"--register-token-file", dir.writeFile("empty-token", "\n", 0600)},
              {{"ORVAK_RELAY_SECRET", "s"}},
              "token file " + dir.file("empty-token") + " is empty\n"},
         }) {
        ChildOptions options;
        options.unsetEnv = kRelayEnv;
        options.env = c.env;
        // Port 0 asks the system for a free one, so a relay that did start could not clash with
        // another test.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state-file",
                                         dir.file("state.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = orvak::testing::runCommand(ORVAK_RELAY_BINARY, args, options);
        // A relay that starts in spite of the missing setting would keep running, and that shows
        // up here as a timeout.
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 1);
        // Searches for the message instead of comparing the whole output, which may hold other
        // lines.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// Starts the relay with `args` and the environment `env`; returns it and its base URL once it
// listens.
std::pair<std::unique_ptr<ChildProcess>, std::string> startRelay(
    const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions options;
    options.unsetEnv = kRelayEnv;
    options.env = std::move(env);
    std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    auto started = ChildProcess::start(ORVAK_RELAY_BINARY, all, options);
    // Failures are thrown, because a function that returns a value cannot use ASSERT; gtest
    // reports the exception as a failed test.
    if (!started) throw std::runtime_error(started.error().message());
    auto& relay = **started;
    // The port is unknown until the relay logs it, so this wait must come before the address is
    // read.
    if (!relay.waitForOutput("relay: listening on", 20s, Stream::Stderr)) {
        throw std::runtime_error("relay did not start: " + relay.readStderr());
    }
    std::smatch match;
    // Kept in a named variable because the match holds iterators into the string and is still read
    // after the search.
    const std::string log = relay.readStderr();
    // The line break in the pattern makes sure the whole port number has been read and not just
    // its first digits.
    if (!std::regex_search(log, match,
                           std::regex("relay: listening on (127\\.0\\.0\\.1:[0-9]+)\n"))) {
        throw std::runtime_error("no address in: " + log);
    }
    return {std::move(*started), "http://" + match[1].str()};
}

// A relay's environment with the webhook secret "s3cret", the registration token "t0ken" and the
// tests' wakeup key.
const std::vector<std::pair<std::string, std::string>> kSignedRelayEnv = {
    {"ORVAK_RELAY_SECRET", "s3cret"},
    {"ORVAK_RELAY_TOKEN", "t0ken"},
    {"ORVAK_WAKEUP_KEY", orvak::testing::kTestWakeupKeyHex}};

// The headers of a registration with the token "t0ken", signed with `key`.
net::HttpHeaders registrationHeaders(const std::string& body, const trust::WakeupKey& key) {
    net::HttpHeaders headers = {{"Content-Type", "application/json"},
                                {"Authorization", "Bearer t0ken"}};
    // Signed for POST on /register and for this exact body; any other request needs headers of its
    // own.
    for (auto& header : trust::signingHeaders(key)("POST", "/register", body)) {
        headers.push_back(std::move(header));
    }
    return headers;
}

// Registers `listener`'s /wakeup for every event of sample/app with the relay at `base`, as the
// dispatcher does.
void registerForSampleApp(const net::HttpClient& client, const std::string& base,
                          const FakeHttpServer& listener) {
    // No slot is named, so the registration belongs to the dispatcher and has to be signed with
    // the dispatcher's key.
    const std::string body = R"({"repo":"sample/app","url":")" + listener.url() + R"(/wakeup"})";
    auto registered = client.post(base + "/register", body,
                                  registrationHeaders(body, orvak::testing::testDispatcherKey()));
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(registered) << registered.error().message();
    ASSERT_EQ(registered->status, 200) << registered->body;
}

// The relay answers 202 only for webhooks it can still deliver after being killed. Five are
// accepted while the listener is failing, the process is killed, and a new one on the same state
// file must deliver all five.
TEST(RelayProgram, DeliveriesPendingWhenTheRelayIsKilledGoOutAfterItsRestart) {
    orvak::testing::TempDir dir;
    FakeHttpServer listener;
    // A 503 is a failed attempt, so the deliveries stay pending until the listener is changed
    // below.
    listener.on("POST", "/wakeup", FakeResponse::text(503, "down"));
    const std::vector<std::string> args = {"--state-file", dir.file("state/relay-state.json")};
    auto [relay, base] = startRelay(args, kSignedRelayEnv);
    const net::HttpClient client(20s);
    ASSERT_NO_FATAL_FAILURE(registerForSampleApp(client, base, listener));
    const auto original = test::loadSample("issue_comment-created-on-issue");
    for (int i = 0; i < 5; ++i) {
        // Five webhooks of their own (a body seen before is taken for a repeat).
        auto sample = original;
        sample.delivery = "kill-" + std::to_string(i);
        // Position 1 is just behind the opening brace, so the body becomes {"test_webhook":0,...
        // and stays valid JSON. The headers are made afterwards, so the signature covers the
        // changed body.
        sample.body.insert(1, "\"test_webhook\":" + std::to_string(i) + ",");
        auto delivered =
            client.post(base + "/forgejo", sample.body, test::forgeHeaders(sample, "s3cret"));
        ASSERT_TRUE(delivered) << delivered.error().message();
        ASSERT_EQ(delivered->status, 202);
    }
    ASSERT_TRUE(listener.waitForRequests(1, 20s)) << "the first attempt failed";
    // SIGKILL cannot be caught, so no shutdown code runs and only what was already saved can be
    // resumed.
    relay->signal(SIGKILL);
    ASSERT_TRUE(relay->wait(20s));
    // Retries make this number vary, so it is read and not assumed. The process has ended by now,
    // so it can send no more.
    const std::size_t failedAttempts = listener.requestCount();

    // The listener keeps its address, so the saved registration is still right for the new relay.
    listener.on("POST", "/wakeup", FakeResponse::text(200, ""));
    auto [restarted, restartedBase] = startRelay(args, kSignedRelayEnv);
    // Five more than before: after 3 failed attempts, for example, it waits for 8 requests in all.
    ASSERT_TRUE(listener.waitForRequests(failedAttempts + 5, 20s)) << restarted->readStderr();
    EXPECT_NE(restarted->readStderr().find("relay: resuming 5 pending deliveries"),
              std::string::npos)
        << restarted->readStderr();
    // The listener sees a request before the relay has read the answer and counted it, so the
    // statistics are polled. The URL is copied by the capture because a structured binding cannot
    // be captured directly before C++20.
    ASSERT_TRUE(test::eventually(
        [&client, statsUrl = restartedBase + "/stats"] {
            auto stats = client.get(statsUrl);
            return stats && nlohmann::json::parse(stats->body)["delivered"] == 5;
        },
        20s));
}

// A listener that is slow to answer must not hold up the shutdown, and the delivery cut off by it
// is not taken as done.
TEST(RelayProgram, StopsPromptlyWhileADeliveryIsHeldAndMakesItAgainAfterTheRestart) {
    orvak::testing::TempDir dir;
    FakeHttpServer listener;
    // The answer is held for 30 s, far longer than the exit may take, so a relay that waited for
    // it would fail the time check.
    listener.on("POST", "/wakeup", FakeResponse::text(200, ""), 30s);
    const std::vector<std::string> args = {"--state-file", dir.file("state/relay-state.json")};
    auto [relay, base] = startRelay(args, kSignedRelayEnv);
    const net::HttpClient client(20s);
    ASSERT_NO_FATAL_FAILURE(registerForSampleApp(client, base, listener));
    const auto sample = test::loadSample("issue_comment-created-on-issue");
    auto delivered =
        client.post(base + "/forgejo", sample.body, test::forgeHeaders(sample, "s3cret"));
    ASSERT_TRUE(delivered) << delivered.error().message();
    ASSERT_EQ(delivered->status, 202);
    // The request has arrived but has no answer yet, which is the state the signal has to hit.
    ASSERT_TRUE(listener.waitForRequests(1, 20s)) << "the delivery is under way";

    // Read before the signal is sent, so the measured time covers the whole shutdown.
    const auto signalled = std::chrono::steady_clock::now();
    relay->signal(SIGTERM);
    const auto status = relay->wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s)
        << "the relay exits within 1 s of SIGTERM";
    EXPECT_TRUE(status->success()) << relay->readStderr();

    // Replaces the held answer with an immediate one.
    listener.on("POST", "/wakeup", FakeResponse::text(200, ""));
    auto [restarted, restartedBase] = startRelay(args, kSignedRelayEnv);
    // The second request is the same delivery again. A listener can therefore see an event twice
    // if the relay stops before it has the answer.
    ASSERT_TRUE(listener.waitForRequests(2, 20s)) << restarted->readStderr();
}

// The whole path in one run: settings from files, a slot's registration, a delivery signed with
// that slot's key, and a clean exit.
TEST(RelayProgram, DeliversASignedWebhookAndStopsOnSigterm) {
    orvak::testing::TempDir dir;
    // The spaces and the line break must be trimmed, because the webhook below is signed with
    // plain "s3cret".
    const std::string secretFile = dir.writeFile("secret", "  s3cret\n", 0600);
    FakeHttpServer listener;
    listener.on("POST", "/wakeup", FakeResponse::text(200, ""));

    const std::string tokenFile = dir.writeFile("token", "t0ken\n", 0600);
    const std::string keyFile =
        dir.writeFile("wakeup-key", orvak::testing::kTestWakeupKeyHex + "\n", 0600);
    ChildOptions options;
    options.unsetEnv = kRelayEnv;
    // The state file and the token file are named by environment variables, while the secret and
    // key files are given as options, so both ways of configuring are used.
    options.env = {{"ORVAK_RELAY_STATE_FILE", dir.file("state/relay.json")},
                   {"ORVAK_RELAY_REGISTER_TOKEN_FILE", tokenFile}};
    auto started = ChildProcess::start(
        ORVAK_RELAY_BINARY,
        {"--listen", "127.0.0.1:0", "--secret-file", secretFile, "--wakeup-key-file", keyFile},
        options);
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
    // Names a slot, so this registration must be signed with that slot's key and not the
    // dispatcher's.
    const std::string registration = R"({"repo":"sample/app","issue":7,"url":")" + listener.url() +
                                     R"(/wakeup","slot":"orvak-slot-1"})";
    auto registered =
        client.post(base + "/register", registration,
                    registrationHeaders(registration, orvak::testing::testSlotKey("orvak-slot-1")));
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
    // The delivery is signed with the key of the slot that registered, so that its listener,
    // holding that key alone, accepts it.
    const auto received = listener.requests().at(0);
    // The verifier takes a server request, so the recorded one is rebuilt with the parts that were
    // signed. The headers are needed too, since they carry the signature.
    net::ServerRequest asReceived;
    asReceived.method = received.method;
    asReceived.target = received.target;
    asReceived.body = received.body;
    for (const auto& header : received.headers) asReceived.headers.push_back(header);
    trust::SignatureVerifier verifier(orvak::testing::testSlotKey("orvak-slot-1"));
    EXPECT_EQ(verifier.verify(asReceived), trust::Verdict::Accepted);
    // The setting says relay.json, yet the database is relay.db beside it: the name is kept and
    // the extension replaced.
    EXPECT_TRUE(std::filesystem::exists(dir.file("state/relay.db")));

    relay.signal(SIGTERM);
    const auto status = relay.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->success()) << relay.readStderr();
    // The program handled the signal itself and logged it, instead of being ended by the signal's
    // default action.
    EXPECT_NE(relay.readStderr().find("relay: shutting down (terminated)\n"), std::string::npos);
    // Checked after the exit, so these searches cover the log of the whole run, shutdown included.
    EXPECT_EQ(relay.readStderr().find("s3cret"), std::string::npos) << "the secret is never logged";
    EXPECT_EQ(relay.readStderr().find("t0ken"), std::string::npos) << "nor the token";
    EXPECT_EQ(relay.readStderr().find(orvak::testing::kTestWakeupKeyHex), std::string::npos)
        << "nor the wakeup key";
}

}  // namespace
}  // namespace orvak::relay
