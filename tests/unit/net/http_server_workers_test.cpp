// The server's connection threads: a thread whose connection ends serves a later one, a burst
// beyond the idle threads still gets a thread per connection, and idle threads do not hold up a
// stop.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "server_test_clients.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using namespace orvak::net::servertest;

// Handlers capture `meeting`, declared before the server so that it outlives the server's threads.
class HttpServerWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<HttpServer>();
        // Answers how many requests the thread serving it has served so far.
        server->route("/count", [](const ServerRequest&) {
            thread_local int served = 0;
            ++served;
            return ServerResponse::text(200, std::to_string(served));
        });
        // Answers 200 once `expected` requests are in their handlers at the same time.
        server->route("/meet", [this](const ServerRequest&) {
            std::unique_lock lock(meetingMu);
            ++arrived;
            meeting.notify_all();
            const bool met =
                meeting.wait_for(lock, 10s, [this] { return arrived % expected == 0; });
            return ServerResponse::text(met ? 200 : 504, met ? "met" : "alone");
        });
        auto listening = server->listen("127.0.0.1", 0);
        ASSERT_TRUE(listening) << listening.error().message();
        serveThread = std::thread([this] { (void)server->serve(); });
    }

    void TearDown() override { stop(); }

    // Closes the server and waits for its threads.
    void stop() {
        if (server) {
            server->close();
        }
        if (serveThread.joinable()) {
            serveThread.join();
        }
        server.reset();
    }

    // One request on a fresh connection that the server closes after the answer; the body.
    std::string countOnFreshConnection() {
        RawClient client(server->port());
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send("GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const auto answer = client.readResponse(5s);
        EXPECT_TRUE(answer);
        EXPECT_TRUE(client.closedByPeer(5s));
        return answer ? answer->substr(answer->find("\r\n\r\n") + 4) : std::string();
    }

    // Sends `count` requests to /meet at once; their statuses.
    std::vector<long> meetAtOnce(int count) {
        {
            std::lock_guard lock(meetingMu);
            expected = count;
        }
        const std::string url = fmt::format("http://127.0.0.1:{}/meet", server->port());
        std::vector<std::future<CurlResult>> calls;
        for (int i = 0; i < count; ++i) {
            calls.push_back(std::async(std::launch::async, [&url] { return get(url, 20s); }));
        }
        std::vector<long> statuses;
        for (auto& call : calls) {
            statuses.push_back(call.get().status);
        }
        return statuses;
    }

    // Runs a few connections one after another, leaving idle threads behind.
    void leaveIdleThreads() {
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(countOnFreshConnection().empty());
        }
    }

    std::mutex meetingMu;
    std::condition_variable meeting;
    int arrived = 0;   // guarded by meetingMu
    int expected = 1;  // guarded by meetingMu

    std::unique_ptr<HttpServer> server;
    std::thread serveThread;
};

TEST_F(HttpServerWorkersTest, ThreadOfAnEndedConnectionServesALaterOne) {
    bool reused = false;
    for (int i = 0; i < 50 && !reused; ++i) {
        const std::string body = countOnFreshConnection();
        ASSERT_FALSE(body.empty()) << "connection " << i;
        reused = body != "1\n";
    }
    EXPECT_TRUE(reused) << "every connection was served by a new thread";
}

TEST_F(HttpServerWorkersTest, BurstBeyondTheIdleThreadsIsServedAtOnce) {
    leaveIdleThreads();
    // The second burst finds as many idle threads as it has connections.
    for (int round = 0; round < 2; ++round) {
        for (const long status : meetAtOnce(8)) {
            EXPECT_EQ(status, 200) << "round " << round;
        }
    }
}

TEST_F(HttpServerWorkersTest, ShutdownDoesNotWaitForIdleThreads) {
    leaveIdleThreads();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->shutdown(5s));
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HttpServerWorkersTest, CloseAndDestructionDoNotWaitForIdleThreads) {
    leaveIdleThreads();
    const auto started = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace orvak::net
