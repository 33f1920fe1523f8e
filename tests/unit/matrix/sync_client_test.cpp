/*
 * Drives MatrixSyncClient against a fake homeserver and checks both directions: the requests the
 * server recorded, and how its answers come back as values or errors. Each test sets up the
 * server's answers first, then makes a client from the server's URL and token, calls it and reads
 * the record. Error messages are compared whole, except for transport failures, where just the
 * start is fixed.
 */
#include "matrix/sync_client.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_homeserver.h"

namespace orvak::matrix {
namespace {

using orvak::testing::FakeHomeserver;
using orvak::testing::FakeResponse;
using orvak::testing::RecordedRequest;
using orvak::testing::SyncBatch;

class SyncClientTest : public ::testing::Test {
protected:
    // Gives a new client on each call, so a server hold set on one does not carry over to the
    // next.
    MatrixSyncClient client() const {
        return MatrixSyncClient(server.url(), server.token(),
                                net::HttpClient(std::chrono::seconds{20}));
    }

    FakeHomeserver server;
};

TEST_F(SyncClientTest, SyncSendsTimeoutAndSinceInKeyOrder) {
    struct Case {
        std::string since;
        std::chrono::milliseconds hold;
        std::string query;
    };
    // An empty token leaves since out altogether, which asks for an initial sync. Otherwise the
    // keys are in alphabetical order. Escaping turns a space into + and / & = into %2F %26 %3D, so
    // a token cannot split the query or add keys to it.
    const Case cases[] = {
        {"", kDefaultServerHold, "timeout=8000"},
        {"s1", kDefaultServerHold, "since=s1&timeout=8000"},
        {"s 1/2&x=y", kDefaultServerHold, "since=s+1%2F2%26x%3Dy&timeout=8000"},
        {"s2", std::chrono::milliseconds{250}, "since=s2&timeout=250"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        // Drops the previous row's request, so that exactly one is counted below.
        server.http().clearRequests();
        // A sync without a since token is answered from the server's initial sync, so a batch is
        // queued just for the other rows.
        if (!c.since.empty()) server.queueSync(SyncBatch("next"));
        auto syncClient = client();
        syncClient.setServerHold(c.hold);
        ASSERT_TRUE(syncClient.sync(c.since)) << "sync failed";
        auto requests = server.syncRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].body, "");
    }
}

TEST_F(SyncClientTest, EveryRequestCarriesTheBearerTokenAndOnlyBodiesAContentType) {
    auto syncClient = client();
    ASSERT_TRUE(syncClient.sync(""));
    ASSERT_TRUE(syncClient.whoami());
    ASSERT_TRUE(syncClient.joinRoom("!room:fake.test"));

    // The indexes below follow the order of the calls: sync, whoami, join.
    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("Authorization"), "Bearer fake-access-token");
    }
    EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
    EXPECT_FALSE(requests[1].hasHeader("Content-Type"));
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    // The join has no data to send but still posts an empty JSON object, and so it carries a
    // content type.
    EXPECT_EQ(requests[2].body, "{}");
}

TEST_F(SyncClientTest, DoRequestEncodesQueryKeysInOrderWithRepeatedValues) {
    server.http().on("*", "/custom", FakeResponse::json(200, R"({"fine":true})"));
    auto syncClient = client();

    // The keys are given as b, a and sent as a, b, while the values of one key keep their order:
    // a=1 comes before a=0+%26.
    auto body = syncClient.doRequest("PUT", "/custom", {{"b", {"2"}}, {"a", {"1", "0 &"}}}, "[1]");
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, R"({"fine":true})");
    ASSERT_TRUE(syncClient.doRequest("GET", "/custom"));

    auto requests = server.http().requestsTo("*", "/custom");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].query, "a=1&a=0+%26&b=2");
    EXPECT_EQ(requests[0].body, "[1]");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The target includes the query, so this also shows that a request without parameters gets no
    // trailing question mark.
    EXPECT_EQ(requests[1].target, "/custom");
}

TEST_F(SyncClientTest, JoinEncodesTheRoomAsOnePathSegment) {
    struct Case {
        std::string roomId;
        std::string path;
    };
    // In a path a space becomes %20, not the + used in queries. Escaping / and ? keeps the room in
    // one segment, so it cannot start a new segment or a query.
    const Case cases[] = {
        {"!abc:example", "/_matrix/client/v3/join/%21abc:example"},
        {"#alias:example", "/_matrix/client/v3/join/%23alias:example"},
        {"!a/b?c d:ex", "/_matrix/client/v3/join/%21a%2Fb%3Fc%20d:ex"},
    };
    auto syncClient = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.roomId);
        server.http().clearRequests();
        ASSERT_TRUE(syncClient.joinRoom(c.roomId));
        auto joins = server.joinRequests();
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].path, c.path);
        EXPECT_EQ(joins[0].query, "");
    }
    // The server decoded each path back to the id that was passed in. This list spans all rows,
    // because clearRequests drops the recorded requests but not the joined rooms.
    EXPECT_EQ(server.joinedRooms(),
              (std::vector<std::string>{"!abc:example", "#alias:example", "!a/b?c d:ex"}));
}

TEST_F(SyncClientTest, RefusalsNameMethodPathStatusAndTrimmedBody) {
    // The bodies are padded with spaces, tabs and newlines to show that the messages carry them
    // trimmed.
    server.queueSyncFailure(401, "  {\"errcode\":\"M_UNKNOWN_TOKEN\"}\n");
    server.failJoin("!abc:example", 403, "\t{\"errcode\":\"M_FORBIDDEN\"} ");
    server.failWhoami(500, "boom\n");
    auto syncClient = client();

    auto synced = syncClient.sync("s1");
    ASSERT_FALSE(synced);
    // The path is given without its query, so the since token s1 does not appear in the message.
    EXPECT_EQ(synced.error().message(),
              R"(Matrix GET /_matrix/client/v3/sync: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN"})");

    auto joined = syncClient.joinRoom("!abc:example");
    ASSERT_FALSE(joined);
    // The room id appears in its escaped form, as it was sent.
    EXPECT_EQ(
        joined.error().message(),
        R"(Matrix POST /_matrix/client/v3/join/%21abc:example: HTTP 403: {"errcode":"M_FORBIDDEN"})");

    auto me = syncClient.whoami();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message(), "Matrix GET /_matrix/client/v3/account/whoami: HTTP 500: boom");
}

TEST_F(SyncClientTest, TrailingSlashesOfTheHomeserverAreDropped) {
    MatrixSyncClient slashed(server.url() + "//", server.token());
    ASSERT_TRUE(slashed.whoami());
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    // A slash that was kept would show up here as a path starting with more than one.
    EXPECT_EQ(requests[0].path, "/_matrix/client/v3/account/whoami");
}

TEST_F(SyncClientTest, WrongTokenIsRefusedByTheHomeserver) {
    MatrixSyncClient stranger(server.url(), "not-the-token");
    auto me = stranger.whoami();
    ASSERT_FALSE(me);
    EXPECT_EQ(
        me.error().message(),
        R"(Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: {"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
}

TEST_F(SyncClientTest, DecodesAnswers) {
    server.setInitialSync(SyncBatch("s7")
                              .message("!one:fake.test", "@alice:fake.test", "first")
                              .message("!one:fake.test", "@bob:fake.test", "second")
                              .joined("!two:fake.test")
                              .invite("!three:fake.test"));
    auto syncClient = client();

    auto me = syncClient.whoami();
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(*me, "@bot:fake.test");

    auto synced = syncClient.sync("");
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(synced->nextBatch, "s7");
    // Both messages to !one:fake.test are gathered under one room, so there are two joined rooms
    // with !two:fake.test and not three. The events keep the order in which they were added.
    ASSERT_EQ(synced->joined.size(), 2u);
    EXPECT_EQ(synced->joined[0].roomId, "!one:fake.test");
    ASSERT_EQ(synced->joined[0].events.size(), 2u);
    EXPECT_EQ(synced->joined[0].events[1].sender, "@bob:fake.test");
    ASSERT_EQ(synced->invited.size(), 1u);
    EXPECT_EQ(synced->invited[0].roomId, "!three:fake.test");
}

TEST_F(SyncClientTest, UndecodableAnswersFail) {
    // One answer is not JSON at all, the other is valid JSON with a number where a string belongs.
    server.queueSyncRaw("<html>");
    server.http().on("GET", "/_matrix/client/v3/account/whoami",
                     FakeResponse::json(200, R"({"user_id": 42})"));
    auto syncClient = client();

    auto synced = syncClient.sync("s1");
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(),
              "parsing sync response: invalid character '<' looking for beginning of value");

    auto me = syncClient.whoami();
    ASSERT_FALSE(me);
    // Unlike the sync failure, this error is the decoder's text alone, with no prefix saying what
    // was being parsed.
    EXPECT_EQ(me.error().message(),
              "json: cannot unmarshal number into Go struct field .user_id of type string");
}

TEST_F(SyncClientTest, TransportFailuresAreReturnedUnchanged) {
    std::string url;
    {
        // Just the URL outlives this block, so the client below finds no server there.
        orvak::testing::FakeHttpServer gone;
        url = gone.url();
    }
    MatrixSyncClient syncClient(url, "secret-token-value",
                                net::HttpClient(std::chrono::seconds{5}));
    auto synced = syncClient.sync("");
    ASSERT_FALSE(synced);
    const std::string& message = synced.error().message();
    EXPECT_EQ(message.rfind("Get \"" + url + "/_matrix/client/v3/sync?timeout=8000\": ", 0), 0u)
        << message;
    // The token is sent in the Authorization header and must not turn up in error text, which may
    // end up in output or logs.
    EXPECT_EQ(message.find("secret-token-value"), std::string::npos);
}

}  // namespace
}  // namespace orvak::matrix
