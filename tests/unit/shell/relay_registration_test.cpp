/*
 * Tests how an agent's registration is encoded as JSON and sent to the relay by relayCall. The
 * calls go to a fake HTTP server that records each request, so the tests can compare what was sent
 * with what the caller gets back. An optional signer, a time limit and a stop signal follow the
 * registration in the argument list. The relay token comes from the environment, so tests that
 * look at the Authorization header must control that variable.
 */
#include "shell/relay_registration.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace orvak::shell {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::ScopedEnv;

struct EncodeCase {
    // Filled by position as repo, issue, branch, url and slot, so a change in the order of the
    // fields breaks the rows below.
    AgentRegistration registration;
    std::string body;
};

class EncodeRegistrationTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRegistrationTest, WritesKeysInRecordOrder) {
    EXPECT_EQ(encodeRegistration(GetParam().registration), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeRegistrationTest,
    ::testing::Values(
        EncodeCase{{"dorvel/orvak", 0, "", "http://192.168.1.20:20001/wakeup", ""},
                   R"({"repo":"dorvel/orvak","url":"http://192.168.1.20:20001/wakeup"})"},
        EncodeCase{
            {"dorvel/orvak", 12, "", "http://h/wakeup", "orvak-slot-2"},
            R"({"repo":"dorvel/orvak","issue":12,"url":"http://h/wakeup","slot":"orvak-slot-2"})"},
        EncodeCase{
            {"dorvel/orvak", 144, "", "http://192.168.1.20:20001/wakeup", ""},
            R"({"repo":"dorvel/orvak","issue":144,"url":"http://192.168.1.20:20001/wakeup"})"},
        EncodeCase{{"o/r", 0, "feat/x", "U", ""}, R"({"repo":"o/r","branch":"feat/x","url":"U"})"},
        EncodeCase{{"o/r", -3, "main", "U", ""},
                   R"({"repo":"o/r","issue":-3,"branch":"main","url":"U"})"},
        EncodeCase{{"", 0, "", "", ""}, R"({"repo":"","url":""})"},
        EncodeCase{{"a<b>&c", 9223372036854775807, "", "u", ""},
                   R"({"repo":"a\u003cb\u003e\u0026c","issue":9223372036854775807,"url":"u"})"}));

TEST(RelayCallTest, SendsTheRegistrationWithItsMethod) {
    ScopedEnv env;
    // A token left in the environment would add the Authorization header that this test expects to
    // be absent.
    env.unset(kRelayTokenVariable);
    FakeHttpServer relay;
    relay.on("*", "/register", FakeResponse::text(201, "created"));
    ASSERT_TRUE(
        relayCall("POST", relay.url() + "/register", {"o/r", 7, "", "http://x/wakeup", ""}));
    ASSERT_TRUE(
        relayCall("DELETE", relay.url() + "/register", {"o/r", 7, "", "http://x/wakeup", ""}));
    const auto requests = relay.requests();
    // Stops here on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "DELETE");
    // POST and DELETE carry the same body, so an entry is removed by the same description that
    // created it.
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/register");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, R"({"repo":"o/r","issue":7,"url":"http://x/wakeup"})");
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }
}

TEST(RelayCallTest, ASignedCallCarriesTheSignerHeadersAndReturnsTheRelaysAnswer) {
    ScopedEnv env;
    env.unset(kRelayTokenVariable);
    FakeHttpServer relay;
    relay.on("POST", "/register", FakeResponse::text(200, "refreshed\n"));
    std::string signedTarget;
    std::string signedBody;
    // The signer receives the method, the path without scheme and host, and the encoded body; the
    // headers it returns are added to the request.
    const RegistrationSigner sign = [&](std::string_view method, std::string_view target,
                                        std::string_view body) {
        // Copied into strings because a string_view only borrows its text and the checks run after
        // the call has ended.
        signedTarget = std::string(method) + " " + std::string(target);
        signedBody = std::string(body);
        return net::HttpHeaders{{"X-Orvak-Signature", "v1=test"}};
    };
    const auto answer = relayCall("POST", relay.url() + "/register",
                                  {"o/r", 7, "", "http://x/wakeup", "orvak-slot-1"}, sign);
    ASSERT_TRUE(answer) << answer.error().message();
    // The newline at the end of the relay's answer is removed on success.
    EXPECT_EQ(*answer, "refreshed");
    ASSERT_EQ(relay.requests().size(), 1u);
    const auto request = relay.requests()[0];
    EXPECT_EQ(signedTarget, "POST /register");
    // The signer must see exactly the bytes that are sent, or a signature over the body would not
    // match at the relay.
    EXPECT_EQ(signedBody, request.body);
    EXPECT_EQ(request.body,
              R"({"repo":"o/r","issue":7,"url":"http://x/wakeup","slot":"orvak-slot-1"})");
    EXPECT_EQ(request.header("X-Orvak-Signature"), "v1=test");
}

TEST(RelayCallTest, RelayTokenFromTheEnvironmentIsSentAsBearerOnly) {
    // Lives outside both environment scopes, so that it records the calls made with and without a
    // token.
    FakeHttpServer relay;
    relay.on("*", "/register", FakeResponse::text(201, "created"));
    {
        ScopedEnv env(kRelayTokenVariable, "relay-secret-7");
        ASSERT_TRUE(relayCall("POST", relay.url() + "/register", {"o/r", 0, "", "u", ""}));
        ASSERT_TRUE(relayCall("DELETE", relay.url() + "/register", {"o/r", 0, "", "u", ""}));
    }
    {
        // An empty token counts as none: no header is sent, rather than a Bearer with nothing
        // after it.
        ScopedEnv env(kRelayTokenVariable, "");
        ASSERT_TRUE(relayCall("POST", relay.url() + "/register", {"o/r", 0, "", "u", ""}));
    }
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer relay-secret-7");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer relay-secret-7");
    EXPECT_FALSE(requests[2].hasHeader("Authorization"));
}

// Checks two ways to fail with a token set, a timeout and a refusal, because each builds its
// message differently.
TEST(RelayCallTest, RelayTokenAppearsInNoError) {
    ScopedEnv env(kRelayTokenVariable, "relay-secret-7");
    FakeHttpServer relay;
    // The 30 second delay far exceeds the 200 ms limit below, so the call must end by its limit.
    relay.on("*", "/register", FakeResponse::text(200, ""), std::chrono::seconds(30));
    const auto late = relayCall("POST", relay.url() + "/register", {"o/r", 0, "", "u", ""}, {},
                                std::chrono::milliseconds(200));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message().find("relay-secret-7"), std::string::npos);
    // Registering the same route again replaces the slow answer.
    relay.on("*", "/register", FakeResponse::text(401, "unauthorized"));
    const auto refused = relayCall("POST", relay.url() + "/register", {"o/r", 0, "", "u", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay returned HTTP 401: unauthorized");
}

TEST(RelayCallTest, AStopCancelsACallInFlight) {
    FakeHttpServer relay;
    relay.on("*", "/register", FakeResponse::text(200, ""), std::chrono::seconds(30));
    StopSignal stop;
    std::thread stopper([&] {
        // Waits until the request has arrived, so the stop hits a call in flight and not one that
        // has yet to start.
        relay.waitForRequests(1);
        stop.requestStop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto sent = relayCall("POST", relay.url() + "/register", {"o/r", 0, "", "u", ""}, {},
                                std::chrono::seconds(60), &stop);
    // Joined before the assertions, since ASSERT_FALSE may return early and destroying a joinable
    // thread ends the program.
    stopper.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Post \"" + relay.url() + "/register\": request canceled");
    // Three seconds lie well below both the 30 second delay and the 60 second limit, so only the
    // stop can explain a return this early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(RelayCallTest, ARefusalCarriesTheBodyAsReceived) {
    FakeHttpServer relay;
    relay.on("*", "/register", FakeResponse::text(404, "  no such repo\n"));
    const auto sent = relayCall("POST", relay.url() + "/register", {"o/r", 1, "", "u", ""});
    ASSERT_FALSE(sent);
    // A refusal keeps the body's leading spaces and its newline, unlike a successful answer, which
    // is trimmed.
    EXPECT_EQ(sent.error().message(), "relay returned HTTP 404:   no such repo\n");

    // A 300 is a failure as well, and with an empty body the message simply ends after the colon
    // and space.
    relay.on("*", "/register", FakeResponse::text(300, ""));
    const auto redirected = relayCall("DELETE", relay.url() + "/register", {"o/r", 1, "", "u", ""});
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message(), "relay returned HTTP 300: ");
}

// relayCall sends the path as written and does not merge slashes, so the caller has to join base
// and path properly.
TEST(RelayCallTest, ATrailingSlashMakesADoubleSlashPath) {
    FakeHttpServer relay;
    relay.on("POST", "//register", FakeResponse::text(200, ""));
    ASSERT_TRUE(relayCall("POST", relay.url() + "/" + "/register", {"o/r", 0, "b", "u", ""}));
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].path, "//register");
}

TEST(RelayCallTest, ALimitBoundsASilentRelay) {
    FakeHttpServer relay;
    relay.on("*", "/register", FakeResponse::text(200, ""), std::chrono::seconds(30));
    const auto sent = relayCall("DELETE", relay.url() + "/register", {"o/r", 1, "", "u", ""}, {},
                                std::chrono::milliseconds(300));
    ASSERT_FALSE(sent);
    // The method appears as "Delete" in the message. The rest is left open, as only the prefix
    // matters here.
    EXPECT_EQ(sent.error().message().rfind("Delete \"" + relay.url() + "/register\": ", 0), 0u)
        << sent.error().message();
}

TEST(RelayCallTest, ATransportFailureIsReturnedUnchanged) {
    std::string url;
    {
        // Closing the server at the end of this block leaves a URL where nothing listens; the
        // string outlives it for the check.
        FakeHttpServer closed;
        url = closed.url() + "/register";
    }
    const auto sent = relayCall("POST", url, {"o/r", 1, "", "u", ""});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message().rfind("Post \"" + url + "\": ", 0), 0u)
        << sent.error().message();
}

}  // namespace
}  // namespace orvak::shell
