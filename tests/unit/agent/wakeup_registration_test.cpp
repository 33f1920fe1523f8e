// The listener's relay registration over time: periodic refresh and bounded removal.

#include "agent/wakeup_registration.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "wakeup_harness.h"

namespace orvak::agent {
namespace {

using namespace std::chrono_literals;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;

// Status lines of the refresher, collected like a listener's warnings.
using StatusLines = test::WarningLog;

const AgentRegistration kRegistration{"dorvel/orvak", 0, "", "http://127.0.0.1:20001/wakeup",
                                      "orvak-slot-2"};
constexpr const char* kRegistrationBody =
    R"({"repo":"dorvel/orvak","url":"http://127.0.0.1:20001/wakeup","slot":"orvak-slot-2"})";

TEST(WakeupRelayRefresher, ReRegistersEachPeriodAndReportsTheOutcome) {
    FakeHttpServer relay;
    relay.on("POST", "/register", FakeResponse::text(200, "refreshed\n"));
    StatusLines status;
    {
        RelayRefresher refresher(relay.url(), kRegistration, {}, refreshStatus(status.sink()),
                                 50ms);
        ASSERT_TRUE(relay.waitForRequests(2, 20s));
        // A relay that lost the registration adds it anew.
        relay.on("POST", "/register", FakeResponse::text(200, "registered\n"));
        ASSERT_TRUE(relay.waitForRequests(relay.requestCount() + 1, 20s));
        relay.on("POST", "/register", FakeResponse::text(503, "relay down\n"));
        const std::size_t seen = relay.requestCount();
        ASSERT_TRUE(relay.waitForRequests(seen + 2, 20s));
    }
    const auto requests = relay.requests();
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, kRegistrationBody);
    }
    const auto lines = status.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "relay registration refreshed");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "relay registration was gone; registered again"),
        lines.end());
    EXPECT_EQ(lines.back(),
              "warning: relay re-register failed: relay returned HTTP 503: relay down\n");
}

TEST(WakeupRelayRefresher, WaitsAFullPeriodAndStopsAtOnce) {
    FakeHttpServer relay;
    relay.on("POST", "/register", FakeResponse::text(200, ""));
    StatusLines status;
    { RelayRefresher refresher(relay.url(), kRegistration, {}, refreshStatus(status.sink())); }
    EXPECT_EQ(relay.requestCount(), 0u);
    EXPECT_TRUE(status.lines().empty());
}

TEST(WakeupRelayCallWithin, SendsTheRegistrationAndGivesUpOnASilentRelay) {
    FakeHttpServer relay;
    relay.on("DELETE", "/register", FakeResponse::text(200, ""));
    ASSERT_TRUE(relayCallWithin("DELETE", relay.url(), kRegistration, {}, 10s));
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].body, kRegistrationBody);

    relay.on("DELETE", "/register", FakeResponse::text(404, "unknown\n"));
    const auto refused = relayCallWithin("DELETE", relay.url(), kRegistration, {}, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay returned HTTP 404: unknown\n");

    relay.on("DELETE", "/register", FakeResponse::text(200, ""), 30s);
    const auto silent = relayCallWithin("DELETE", relay.url(), kRegistration, {}, 300ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message().starts_with("Delete \"" + relay.url() + "/register\": "))
        << silent.error().message();
}

}  // namespace
}  // namespace orvak::agent
