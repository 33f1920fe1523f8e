// The guard in front of a route, through a real server: refusals are answered 401 with their
// reason, never reach the handler, are counted, and are logged at most once a minute per source.

#include "trust/request_guard.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"

namespace orvak::trust {
namespace {

using namespace std::chrono_literals;

const WakeupKey kGuardKey =
    WakeupKey::parse("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();
// Well formed like the guard's key, so requests signed with it fail on the signature itself.
const WakeupKey kStrangerKey =
    WakeupKey::parse("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100").value();

// Runs a guarded route on a loopback server in a second thread, with the clock and the log under
// the test's control. Tests call startServing first, then post.
class RequestGuardTest : public ::testing::Test {
protected:
    // The guard comes first because the route wraps its handler in it, and listening comes before
    // the thread so that the port is known when the first request is built.
    void startServing(std::optional<WakeupKey> key) {
        guard = std::make_unique<RequestGuard>(
            key,
            [this](std::string_view line) {
                // Log lines arrive while the server handles requests, and the test reads them from
                // its own thread.
                std::lock_guard lock(mu);
                logLines.emplace_back(line);
            },
            [this] { return now.load(); });
        server.route("/act", guard->guard([this](const net::ServerRequest&) {
            ++acted;
            return net::ServerResponse::text(200, "done");
        }),
                     net::BodyLimit{64, net::BodyLimit::Over::Truncate});
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        serving = std::thread([this] { (void)server.serve(); });
    }
    void TearDown() override {
        // Closing lets serve return, without which the join would hang. The thread is not joinable
        // if startServing stopped early.
        server.close();
        if (serving.joinable()) serving.join();
    }

    net::HttpResponse post(const WakeupKey* key, std::string body = "{}",
                           std::int64_t timestamp = 1700000000) {
        net::HttpRequest request{"POST", url(), {}, std::move(body), {}, {}};
        signRequest(key, request, timestamp);
        // Kept after signing, so that resend repeats the very same headers.
        lastSent = request;
        return net::HttpClient(5s).send(request).value();
    }
    // Sends the last request again, headers and all (a captured request replayed).
    net::HttpResponse resend() { return net::HttpClient(5s).send(lastSent).value(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/act"; }
    std::vector<std::string> logged() {
        // The copy is made under the lock, so callers may inspect it while the server goes on
        // logging.
        std::lock_guard lock(mu);
        return logLines;
    }

    net::HttpRequest lastSent;
    std::atomic<int> acted{0};
    // Equal to the default timestamp of post, so requests count as fresh unless a test moves one
    // of the two.
    std::atomic<std::int64_t> now{1700000000};
    std::mutex mu;
    std::vector<std::string> logLines;
    // Declared before the server, hence destroyed after it: the route's handler was made by this
    // guard.
    std::unique_ptr<RequestGuard> guard;
    net::HttpServer server;
    std::thread serving;
};

TEST_F(RequestGuardTest, OnlySignedRequestsReachTheHandler) {
    startServing(kGuardKey);
    struct Case {
        std::string name;
        const WakeupKey* key;
        std::string body;
        std::int64_t timestamp;
        int status;
        std::string answer;
    };
    // The order matters: "replayed", marked by timestamp 0, resends the request of the row just
    // before it. The last row is correctly signed, but its 100 bytes exceed the route's limit of
    // 64, so it gets 413 and not 401.
    const Case cases[] = {
        {"unsigned", nullptr, "{}", 1700000000, 401, "{\"error\":\"unsigned\"}\n"},
        {"wrong key", &kStrangerKey, "{}", 1700000000, 401, "{\"error\":\"bad signature\"}\n"},
        {"stale", &kGuardKey, "{}", 1700000000 - 400, 401, "{\"error\":\"stale\"}\n"},
        {"signed", &kGuardKey, "{}", 1700000000, 200, "done\n"},
        {"replayed", nullptr, "", 0, 401, "{\"error\":\"replayed\"}\n"},
        {"cut at the cap", &kGuardKey, std::string(100, 'x'), 1700000001, 413,
         "request body too large\n"},
    };
    for (const Case& c : cases) {
        const auto answer = c.timestamp == 0 ? resend() : post(c.key, c.body, c.timestamp);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.answer) << c.name;
    }
    EXPECT_EQ(acted, 1);

    // One count for each of the four reasons answered with 401; the oversized body is not among
    // them.
    const auto family = guard->refusalFamily("refused_total");
    ASSERT_EQ(family.samples.size(), 4u);
    for (const auto& sample : family.samples) {
        EXPECT_EQ(sample.value, 1) << sample.labels.at(0).second;
    }
}

TEST_F(RequestGuardTest, RefusesWhatWasSignedBeforeTheServiceStarted) {
    startServing(kGuardKey);
    // The clock stood at 1700000000 when the guard was built, so being one second older is enough
    // to be stale.
    EXPECT_EQ(post(&kGuardKey, "{}", 1700000000 - 1).body, "{\"error\":\"stale\"}\n");
    EXPECT_EQ(post(&kGuardKey, "{}", 1700000000).status, 200);
    EXPECT_EQ(post(&kGuardKey, "{}", 1700000000).status, 200)
        << "the same request again in the same second, with a nonce of its own";
    EXPECT_EQ(acted, 2);
}

TEST_F(RequestGuardTest, LogsOneLineAMinutePerSourceWithTheCountLeftOut) {
    startServing(kGuardKey);
    // Three refusals in the same minute give one line; the other two are only counted.
    for (int i = 0; i < 3; ++i) post(nullptr);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0], "refused POST \"/act\" from 127.0.0.1: unsigned");
    // Moves past the minute, so the next refusal is logged and carries the count of 2. The limit
    // is per source, so the count appears although the reason is now a different one.
    now += 61;
    post(&kStrangerKey);
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[1],
              "refused POST \"/act\" from 127.0.0.1: bad signature (2 more refused from there in "
              "the last minute)");
}

TEST_F(RequestGuardTest, WithoutAKeyEveryRequestPasses) {
    startServing(std::nullopt);
    EXPECT_FALSE(guard->enforcing());
    EXPECT_EQ(post(nullptr).status, 200);
    // Even a signature by a foreign key passes, since without a key nothing is verified.
    EXPECT_EQ(post(&kStrangerKey).status, 200);
    EXPECT_EQ(acted, 2);
}

}  // namespace
}  // namespace orvak::trust
