// The sync loop's life: start-up, the initial sync, invitations, retries and cancellation.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer_harness.h"

namespace orvak::matrix {
namespace {

using orvak::testing::FakeHomeserver;
using orvak::testing::SyncBatch;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::vector<std::string> sinceTokens(const FakeHomeserver& server) {
    std::vector<std::string> tokens;
    for (const auto& request : server.syncRequests()) tokens.push_back(request.queryParam("since"));
    return tokens;
}

TEST(SyncerRunTest, AsksWhoTheAccountIsOnlyWhenNotGiven) {
    struct Case {
        std::string mxid;
        std::size_t whoamiCalls;
        std::string runningAs;
    };
    const Case cases[] = {
        {"", 1, "matrix sync: running as @bot:fake.test"},
        {"@given:fake.test", 0, "matrix sync: running as @given:fake.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mxid);
        FakeHomeserver server;
        SyncerHarness harness(server, HarnessOptions().withMxid(c.mxid));
        harness.start();
        ASSERT_TRUE(harness.waitUntilLooping());
        EXPECT_EQ(server.whoamiRequests().size(), c.whoamiCalls);
        auto logs = harness.logs();
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ(logs[0], c.runningAs);
        EXPECT_EQ(logs[1], kNoSenderWarning);
        EXPECT_EQ(logs[2], "matrix sync: initial sync complete, entering loop");
        auto result = harness.stop();
        ASSERT_TRUE(result.has_value()) << "Run did not return after the stop";
        EXPECT_TRUE(*result);
    }
}

TEST(SyncerRunTest, StartUpFailuresEndRunWithTheirError) {
    struct Case {
        const char* name;
        void (*script)(FakeHomeserver&);
        std::string error;
    };
    const Case cases[] = {
        {"whoami", [](FakeHomeserver& s) { s.failWhoami(401, R"({"errcode":"M_UNKNOWN_TOKEN"})"); },
         R"(whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})"},
        {"initial sync", [](FakeHomeserver& s) { s.failInitialSync(502, "bad gateway\n"); },
         "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway"},
        {"undecodable initial sync",
         [](FakeHomeserver& s) { s.failInitialSync(200, R"({"rooms": 1})"); },
         "initial sync: parsing sync response: json: cannot unmarshal number into Go struct field "
         ".rooms of type object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHomeserver server;
        c.script(server);
        SyncerHarness harness(server, HarnessOptions());
        harness.start();
        auto result = harness.waitForExit();
        ASSERT_TRUE(result.has_value()) << "Run did not end";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), c.error);
        EXPECT_THAT(harness.logs(),
                    Not(Contains("matrix sync: initial sync complete, entering loop")));
    }
}

TEST(SyncerRunTest, InitialTimelineIsNeverDeliveredButItsTokenStartsTheLoop) {
    FakeHomeserver server;
    server.setInitialSync(SyncBatch("s-initial").message(kRoom, kAlice, "old news"));
    server.queueSync(SyncBatch("s-1").message(kRoom, kAlice, "new"));
    server.queueSync(SyncBatch("").message(kRoom, kAlice, "answer without a token"));
    server.queueSync(SyncBatch("s-3"));
    SyncerHarness harness(server, HarnessOptions());
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_EQ(harness.messages(),
              (std::vector<Delivered>{{kRoom, kAlice, "new"},
                                      {kRoom, kAlice, "answer without a token"}}));
    auto tokens = sinceTokens(server);
    ASSERT_GE(tokens.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 5),
              (std::vector<std::string>{"", "s-initial", "s-1", "s-1", "s-3"}));
    EXPECT_EQ(server.syncRequests()[1].query, "since=s-initial&timeout=200");
}

TEST(SyncerRunTest, InvitationsAreAcceptedAtStartAndInTheLoop) {
    const std::string pending = "!pending:fake.test";
    const std::string fresh = "!fresh:fake.test";
    const std::string refused = "!refused:fake.test";
    FakeHomeserver server;
    server.failJoin(refused, 403, R"({"errcode":"M_FORBIDDEN","error":"not invited"})");
    server.setInitialSync(SyncBatch("s0").invite(pending));
    server.queueSync(SyncBatch("s1").invite(fresh).invite(refused));
    server.queueSync(SyncBatch("s2")
                         .message(pending, kAlice, "in the pending room")
                         .message(fresh, kAlice, "in the fresh room")
                         .message(refused, kAlice, "in the refused room"));
    SyncerHarness harness(server, HarnessOptions());
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_THAT(server.joinedRooms(), UnorderedElementsAre(pending, fresh));
    EXPECT_THAT(harness.messages(),
                UnorderedElementsAre(Delivered{fresh, kAlice, "in the fresh room"},
                                     Delivered{pending, kAlice, "in the pending room"}));
    auto logs = harness.logs();
    ASSERT_EQ(logs.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + 4),
              (std::vector<std::string>{
                  "matrix sync: running as @bot:fake.test",
                  kNoSenderWarning,
                  "matrix sync: accepting pending invite to !pending:fake.test",
                  "matrix sync: initial sync complete, entering loop",
              }));
    EXPECT_THAT(std::vector<std::string>(logs.begin() + 4, logs.end()),
                UnorderedElementsAre("matrix sync: accepting invite to !fresh:fake.test",
                                     "matrix sync: accepting invite to !refused:fake.test",
                                     "matrix sync: join !refused:fake.test failed: Matrix POST "
                                     "/_matrix/client/v3/join/%21refused:fake.test: HTTP 403: "
                                     R"({"errcode":"M_FORBIDDEN","error":"not invited"})"));
}

TEST(SyncerRunTest, WithAllowedSendersOnlyTheirInvitationsAreAccepted) {
    const std::string fromAlice = "!alice:fake.test";
    const std::string fromBob = "!bob:fake.test";
    const std::string fromNobody = "!nobody:fake.test";
    const std::string aliceInvitesOther = "!other:fake.test";
    FakeHomeserver server;
    server.setInitialSync(SyncBatch("s0").invite(fromBob, kBob));
    server.queueSync(SyncBatch("s1")
                         .invite(fromAlice, kAlice)
                         .invite(fromNobody)
                         .invite(aliceInvitesOther, kAlice, "@other:fake.test"));
    SyncerHarness harness(server, HarnessOptions().withAllowedSenders({kAlice}));
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_THAT(server.joinedRooms(), UnorderedElementsAre(fromAlice));
    const auto logs = harness.logs();
    EXPECT_THAT(logs, ::testing::Contains(
                          "matrix sync: ignoring pending invite to !bob:fake.test from unlisted "
                          "sender @bob:fake.test"));
    EXPECT_THAT(logs, ::testing::Contains("matrix sync: ignoring invite to !nobody:fake.test "
                                          "from unlisted sender (unknown)"));
    EXPECT_THAT(logs, ::testing::Contains("matrix sync: ignoring invite to !other:fake.test "
                                          "from unlisted sender (unknown)"));
    EXPECT_THAT(logs, ::testing::Not(::testing::Contains(kNoSenderWarning)));
}

TEST(SyncerRunTest, FailedSyncsAreRetriedWithTheSameToken) {
    FakeHomeserver server;
    server.queueSyncFailure(500, " oops ");
    server.queueSyncRaw("<html>");
    server.queueSync(SyncBatch("s1").message(kRoom, kAlice, "after the errors"));
    SyncerHarness harness(server, HarnessOptions().watchingAll());
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_EQ(harness.messages(), (std::vector<Delivered>{{kRoom, kAlice, "after the errors"}}));
    auto tokens = sinceTokens(server);
    ASSERT_GE(tokens.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 5),
              (std::vector<std::string>{"", "s0", "s0", "s0", "s1"}));
    auto logs = harness.logs();
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[3],
              "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: oops "
              "— retrying in 50ms");
    EXPECT_EQ(logs[4],
              "matrix sync: sync error: parsing sync response: invalid character '<' looking "
              "for beginning of value — retrying in 50ms");
}

TEST(SyncerRunTest, StopDuringTheRetryWaitEndsRunAtOnce) {
    for (auto delay : {kDefaultRetryDelay, std::chrono::milliseconds{600000}}) {
        SCOPED_TRACE(delay.count());
        FakeHomeserver server;
        server.queueSyncFailure(503, "unavailable");
        SyncerHarness harness(server, HarnessOptions().withRetryDelay(delay));
        harness.start();
        const std::string waitSeconds = std::to_string(delay.count() / 1000);
        ASSERT_TRUE(
            harness.waitForLog("matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: "
                               "HTTP 503: unavailable — retrying in " +
                               waitSeconds + "s"));

        auto result = harness.stop();
        ASSERT_TRUE(result.has_value()) << "Run still waiting after the stop";
        EXPECT_TRUE(*result);
        EXPECT_EQ(server.syncRequests().size(), 2u) << "no sync after the stop";
    }
}

TEST(SyncerRunTest, StopEndsRunAfterTheSyncInFlight) {
    FakeHomeserver server;
    SyncerHarness harness(server, HarnessOptions());
    harness.start();
    ASSERT_TRUE(harness.waitUntilLooping());
    ASSERT_TRUE(server.waitForSyncs(3));

    auto result = harness.stop();
    ASSERT_TRUE(result.has_value()) << "Run did not return after the stop";
    EXPECT_TRUE(*result);
}

TEST(SyncerRunTest, StopCutsAHeldSyncShortWithoutLoggingAnError) {
    FakeHomeserver server;
    SyncerHarness harness(server, HarnessOptions().withServerHold(std::chrono::seconds{30}));
    harness.start();
    ASSERT_TRUE(harness.waitUntilLooping());
    ASSERT_TRUE(server.waitForSyncs(2));  // the first sync of the loop is being held

    const auto started = std::chrono::steady_clock::now();
    auto result = harness.stop(std::chrono::seconds{10});
    ASSERT_TRUE(result.has_value()) << "Run did not return after the stop";
    EXPECT_TRUE(*result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
    for (const auto& line : harness.logs()) {
        EXPECT_EQ(line.find("sync error"), std::string::npos) << line;
    }
}

TEST(SyncerRunTest, StopDuringStartUpEndsRunWithoutAnError) {
    FakeHomeserver server;
    server.http().on("GET", "/_matrix/client/v3/account/whoami",
                     orvak::testing::FakeResponse::json(200, R"({"user_id":"@bot:fake.test"})"),
                     std::chrono::seconds{30});
    SyncerHarness harness(server, HarnessOptions());
    harness.start();
    ASSERT_TRUE(server.http().waitForRequests(1));

    auto result = harness.stop(std::chrono::seconds{3});
    ASSERT_TRUE(result.has_value()) << "Run did not return after the stop";
    EXPECT_TRUE(*result);
    EXPECT_TRUE(server.syncRequests().empty());
}

TEST(SyncerRunTest, StopBeforeRunEndsItWithoutARequest) {
    FakeHomeserver server;
    server.setInitialSync(SyncBatch("s0").invite(kRoom));
    SyncerHarness harness(server, HarnessOptions());
    harness.stopSignal().requestStop();
    harness.start();

    auto result = harness.waitForExit();
    ASSERT_TRUE(result.has_value()) << "Run did not end";
    EXPECT_TRUE(*result);
    EXPECT_TRUE(server.http().requests().empty());
}

}  // namespace
}  // namespace orvak::matrix
