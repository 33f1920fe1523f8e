// The JSON-REST base: status kinds, segment and query escaping, authentication, bounds.

#include "net/rest_client.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/raw_peer.h"
#include "support/scoped_env.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::RawPeer;
using orvak::testing::ScopedEnv;
using ::testing::StartsWith;

// One status with the kind statusKind() must give it and whether a call answered with it counts as
// a success.
struct StatusCase {
    int status;
    ErrorKind kind;  // Other with `accepted` for a 2xx
    bool accepted;
};

class RestStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RestStatusTest, OneMappingFromStatusToKind) {
    const StatusCase& c = GetParam();
    FakeHttpServer server;
    // The blanks around the body are deliberate: the default error message must show it trimmed.
    server.on("*", "/v1/thing", FakeResponse::json(c.status, " {\"why\":1}\n"));
    // The base ends in a slash and the route is registered as /v1/thing, so joining base and
    // segment must not double the slash.
    const RestClient client(server.url() + "/v1/", RestAuth::none());

    auto answer = client.call({"GET", {"thing"}});

    // Checked for accepted statuses too, where the mapping has no error to name and gives Other.
    EXPECT_EQ(statusKind(c.status), c.kind);
    if (c.accepted) {
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, c.status);
        // An accepted status ends here, since the checks below read an error that a success does
        // not have.
        return;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind);
    // The doubled braces are fmt's escape for single ones: status 404 gives HTTP 404: {"why":1}.
    EXPECT_EQ(answer.error().message(), fmt::format("HTTP {}: {{\"why\":1}}", c.status));
}

// 300, 400 and 405 share the general Refused, and 300 shows that a redirect status is an error
// here. 500 and 503 share ServerError. The status itself becomes the test's name, so it may appear
// just once in the list.
INSTANTIATE_TEST_SUITE_P(Statuses, RestStatusTest,
                         ::testing::Values(StatusCase{200, ErrorKind::Other, true},
                                           StatusCase{201, ErrorKind::Other, true},
                                           StatusCase{204, ErrorKind::Other, true},
                                           StatusCase{300, ErrorKind::Refused, false},
                                           StatusCase{400, ErrorKind::Refused, false},
                                           StatusCase{401, ErrorKind::Unauthorized, false},
                                           StatusCase{403, ErrorKind::Forbidden, false},
                                           StatusCase{404, ErrorKind::NotFound, false},
                                           StatusCase{405, ErrorKind::Refused, false},
                                           StatusCase{409, ErrorKind::Conflict, false},
                                           StatusCase{422, ErrorKind::Unprocessable, false},
                                           StatusCase{429, ErrorKind::RateLimited, false},
                                           StatusCase{500, ErrorKind::ServerError, false},
                                           StatusCase{503, ErrorKind::ServerError, false}),
                         [](const auto& c) { return std::to_string(c.param.status); });

// The name ends up in the test's name, where gtest accepts letters, digits and underscores, so it
// describes the value instead of repeating it.
struct SegmentCase {
    const char* name;
    std::string value;
    std::string escaped;
};

class RestSegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(RestSegmentTest, EachValueStaysOneSegment) {
    const SegmentCase& c = GetParam();
    FakeHttpServer server;
    // Any path gets a 200, so a wrongly escaped segment shows up in the comparison of targets and
    // not as a 404.
    server.setFallback([](const auto&) { return FakeResponse::json(200, "{}"); });
    const RestClient client(server.url(), RestAuth::none());

    auto answer = client.call({"GET", {"repos", c.value, "pulls"}});

    ASSERT_TRUE(answer) << answer.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The value sits between two fixed segments, so a slash or dot step that slipped through would
    // change the path around it.
    EXPECT_EQ(requests[0].target, "/repos/" + c.escaped + "/pulls");
    EXPECT_EQ(segmentEscape(c.value), c.escaped);
}

// A percent sign is escaped even when the value looks escaped already: 100%25 becomes 100%2525, so
// the server decodes back the value given. "." and ".." are escaped whole because URL handling
// would take them as path steps, while dots inside a name stay. Non-ASCII text is escaped byte by
// byte, so the two UTF-8 bytes of the accented letter give two escapes.
INSTANTIATE_TEST_SUITE_P(Segments, RestSegmentTest,
                         ::testing::Values(SegmentCase{"slash", "owner/name", "owner%2Fname"},
                                           SegmentCase{"question", "a?b=1", "a%3Fb=1"},
                                           SegmentCase{"hash", "a#b", "a%23b"},
                                           SegmentCase{"percent", "100%25", "100%2525"},
                                           SegmentCase{"dot_dot", "..", "%2E%2E"},
                                           SegmentCase{"dot", ".", "%2E"},
                                           SegmentCase{"dots_inside", "a..b", "a..b"},
                                           SegmentCase{"space", "a b", "a%20b"},
                                           SegmentCase{"non_ascii", "caf\xC3\xA9", "caf%C3%A9"},
                                           SegmentCase{"room_id", "!r:host", "%21r:host"}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(RestClient, QueryIsEscapedAndKeepsItsOrder) {
    FakeHttpServer server;
    server.on("GET", "/runs", FakeResponse::json(200, "[]"));
    const RestClient client(server.url(), RestAuth::none());

    auto answer =
        client.call({"GET", {"runs"}, {{"ref", "refs/heads/a b&c=d#e"}, {"limit", "20"}}});

    ASSERT_TRUE(answer) << answer.error().message();
    // A space becomes + in a query, unlike the %20 of a path segment. The & and = inside the value
    // are escaped so that they do not split it into further parameters.
    EXPECT_EQ(server.requests().at(0).query, "ref=refs%2Fheads%2Fa+b%26c%3Dd%23e&limit=20");
}

// One way to authenticate, with the header it must set and that header's full value.
struct AuthCase {
    const char* name;
    RestAuth auth;
    const char* header;
    std::string value;
};

class RestAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(RestAuthTest, SchemeIsSetOnceForEveryCall) {
    const AuthCase& c = GetParam();
    FakeHttpServer server;
    server.on("*", "/x", FakeResponse::json(200, "{}"));
    // The credentials are given here once; neither call below mentions them, yet both must carry
    // them.
    const RestClient client(server.url(), c.auth);

    // The parts are method, segments, query and body; the empty third part keeps the JSON text
    // from being taken as the query.
    ASSERT_TRUE(client.call({"POST", {"x"}, {}, "{\"a\":1}"}));
    ASSERT_TRUE(client.call({"GET", {"x"}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header(c.header), c.value) << request.method;
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    // A call without a body must not announce a content type, though it still sends Accept.
    EXPECT_FALSE(requests[1].hasHeader("Content-Type"));
}

// The token and bearer schemes differ in the word before the secret; a key header carries the bare
// key under the name it was given.
INSTANTIATE_TEST_SUITE_P(
    Schemes, RestAuthTest,
    ::testing::Values(
        AuthCase{"token", RestAuth::token("t1"), "Authorization", "token t1"},
        AuthCase{"bearer", RestAuth::bearer("t2"), "Authorization", "Bearer t2"},
        AuthCase{"basic", RestAuth::basic("alice", "pw"), "Authorization", "Basic YWxpY2U6cHc="},
        AuthCase{"key_header", RestAuth::keyHeader("X-Api-Key", "k"), "X-Api-Key", "k"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(RestClient, RefusalWordingNamesTheCallAndKeepsTheKind) {
    FakeHttpServer server;
    server.on("*", "/a%2Fb", FakeResponse::text(403, "no\n"));
    RestOptions options;
    // This callback replaces the default wording. It receives the path already escaped and the
    // body untrimmed, so the expected message keeps %2F and the final newline. The kind still
    // comes from the status.
    options.refusal = [](std::string_view method, std::string_view path, const RestAnswer& answer) {
        return fmt::format("Svc {} {}: HTTP {}: {}", method, path, answer.status, answer.body);
    };
    const RestClient client(server.url(), RestAuth::none(), options);

    auto answer = client.call({"DELETE", {"a/b"}});

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Svc DELETE /a%2Fb: HTTP 403: no\n");
    EXPECT_EQ(answer.error().kind(), ErrorKind::Forbidden);
}

TEST(RestClient, ComputedHeadersSeeTheFinalMethodTargetAndBody) {
    FakeHttpServer server;
    server.on("*", "/base/slot/free", FakeResponse::json(200, "{}"));
    RestOptions options;
    // The target passed in holds the base path and the encoded query, /base/slot/free?q=1+2, as it
    // goes out. A header computed over the request, such as a signature, needs just that form.
    options.computedHeaders = [](std::string_view method, std::string_view target,
                                 std::string_view body) {
        return HttpHeaders{{"X-Seen", fmt::format("{} {} {}", method, target, body)}};
    };
    const RestClient client(server.url() + "/base", RestAuth::none(), options);

    ASSERT_TRUE(client.call({"POST", {"slot", "free"}, {{"q", "1 2"}}, "{}"}));

    EXPECT_EQ(server.requests().at(0).header("X-Seen"), "POST /base/slot/free?q=1+2 {}");
}

TEST(RestClient, AnswerOverItsCapIsTooLarge) {
    const RawPeer peer(RawPeer::Behaviour::EndlessBody);
    const RestClient client(peer.url(), RestAuth::none());
    RestCall call{"GET", {"stream"}};
    // The peer's body has no end, so the call can finish early only by this cap; the message must
    // name the same number.
    call.bodyLimit = 4096;

    auto answer = client.call(call);

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::TooLarge);
    EXPECT_EQ(answer.error().message(),
              fmt::format("Get \"{}/stream\": response body larger than 4096 bytes", peer.url()));
}

TEST(RestClient, SilentServerIsCutAtTheLimitTheEnvironmentSets) {
    const RawPeer peer(RawPeer::Behaviour::NeverAnswers);
    // The variable is in milliseconds, and it must win over the 60 s that the call asks for below.
    const ScopedEnv limit(kCallLimitVariable, "300");
    const RestClient client(peer.url(), RestAuth::none());
    RestCall longPoll{"GET", {"sync"}};
    longPoll.limit = 60s;
    const auto started = std::chrono::steady_clock::now();

    auto answer = client.call(longPoll);

    // 5 s leaves a slow machine ample room above 300 ms and is still far below 60 s, so passing
    // shows which limit applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Timeout);
    // Only the start is compared; what follows "timed out" is left open.
    EXPECT_THAT(answer.error().message(),
                StartsWith(fmt::format("Get \"{}/sync\": Operation timed out", peer.url())));
}

TEST(RestClient, LimitIsTheCallsThenTheClientsUnlessTheEnvironmentSetsOne) {
    ScopedEnv env;
    // A value inherited from the surrounding environment would override the limits checked next.
    env.unset(kCallLimitVariable);
    RestOptions options;
    options.limit = 15s;
    const RestClient client("http://127.0.0.1:9", RestAuth::none(), options);
    // 0 ms means the call sets no limit of its own, so the client's 15 s apply. A client without
    // one falls back to kDefaultCallLimit.
    EXPECT_EQ(client.limitFor(0ms), 15s);
    EXPECT_EQ(client.limitFor(40s), 40s);
    EXPECT_EQ(RestClient("http://127.0.0.1:9", RestAuth::none()).limitFor(0ms), kDefaultCallLimit);
    env.set(kCallLimitVariable, "250");
    // The client was built before the variable was set, so the environment is read when the limit
    // is asked for, not at construction.
    EXPECT_EQ(client.limitFor(40s), 250ms);
    env.set(kCallLimitVariable, "soon");
    // Text that is not a number is ignored, and the usual order applies again.
    EXPECT_EQ(client.limitFor(0ms), 15s);
}

TEST(RestClient, AnswersDecodeStrictlyOrFailAsUndecodable) {
    // Blanks after the value are allowed. Other text after it is an error, unless FirstValue asks
    // for the leading value alone.
    auto whole = decodeAnswer("{\"a\":1} ");
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ((*whole)["a"], 1);
    auto trailing = decodeAnswer("{} x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind(), ErrorKind::Undecodable);
    EXPECT_TRUE(decodeAnswer("{} x", JsonExtent::FirstValue));
    // Wrapping puts a prefix before the message and sets the kind, whatever the inner error was.
    const Error wrapped = undecodable(Error("unexpected end of JSON input"));
    EXPECT_EQ(wrapped.message(), "parsing response: unexpected end of JSON input");
    EXPECT_EQ(wrapped.kind(), ErrorKind::Undecodable);
}

}  // namespace
}  // namespace orvak::net
