// The server's threads: a few I/O threads serve many connections at once, handlers that block
// run on the bounded handler pool beside the ones that answer at once, and a full pool answers
// 503 without losing a request.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// The sanitizer runtimes are slow with many sockets; they check the same code with fewer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kManyConnections = 150;
#else
constexpr int kManyConnections = 600;
#endif

// The threads of this process.
std::size_t processThreads() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(tasks);
    }
    return count;
}

// A server with two I/O threads and the given pool bounds; /fast answers on the I/O thread,
// /pooled on the pool, /block on the pool once `release` opens.
class HttpServerCoreTest : public ::testing::Test {
protected:
    void start(std::size_t handlerThreads = 64, std::size_t handlerBacklog = 256) {
        ServerOptions options;
        options.ioThreads = 2;
        options.handlerThreads = handlerThreads;
        options.handlerBacklog = handlerBacklog;
        server = std::make_unique<HttpServer>(options);
        server->route(
            "/fast", [](const ServerRequest&) { return ServerResponse::text(200, "fast"); },
            std::nullopt, RunOn::IoThread);
        server->route("/pooled",
                      [](const ServerRequest&) { return ServerResponse::text(200, "pooled"); });
        server->route("/block", [this](const ServerRequest& request) {
            ++blocked;
            const bool released = release.wait(20s);
            return ServerResponse::text(released ? 200 : 504, request.query);
        });
        auto listening = server->listen("127.0.0.1", 0);
        ASSERT_TRUE(listening) << listening.error().message();
        serveThread = std::thread([this] { (void)server->serve(); });
    }

    void TearDown() override {
        release.open();
        if (server) {
            server->close();
        }
        if (serveThread.joinable()) {
            serveThread.join();
        }
        server.reset();
    }

    std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", server->port(), target);
    }

    // Waits (bounded) until `count` handlers of /block have started.
    bool awaitBlocked(int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (blocked.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Handlers capture these; declared before the server so that they outlive it.
    Gate release;
    std::atomic<int> blocked{0};

    std::unique_ptr<HttpServer> server;
    std::thread serveThread;
};

TEST_F(HttpServerCoreTest, ManyConnectionsAtOnceAreServedByAFewThreads) {
    const std::size_t before = processThreads();
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kManyConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Two rounds: every connection sends before any answer is read, so many are ready at once.
    for (int round = 0; round < 2; ++round) {
        for (auto& client : clients) {
            ASSERT_TRUE(client->send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto answer = clients[i]->readResponse(10s);
            ASSERT_TRUE(answer) << "round " << round << ", connection " << i;
            EXPECT_TRUE(answer->ends_with("\r\n\r\nfast\n")) << *answer;
        }
    }
    // The serving thread and the two I/O threads; no thread per connection. ThreadSanitizer's
    // runtime starts a background thread of its own during the run.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kRuntimeThreads = 1;
#else
    constexpr std::size_t kRuntimeThreads = 0;
#endif
    EXPECT_LE(processThreads(), before + 3 + kRuntimeThreads);
}

TEST_F(HttpServerCoreTest, BlockingHandlersDoNotHoldUpTheOthers) {
    start();
    std::vector<std::future<CurlResult>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::async(
            std::launch::async, [this, i] { return get(url(fmt::format("/block?{}", i)), 30s); }));
    }
    ASSERT_TRUE(awaitBlocked(4));

    // More handlers block than there are I/O threads; the other routes still answer.
    for (const std::string target : {"/fast", "/pooled", "/fast", "/pooled"}) {
        const auto r = get(url(target), 5s);
        EXPECT_EQ(r.code, CURLE_OK) << target;
        EXPECT_EQ(r.status, 200) << target;
    }
    release.open();
    for (int i = 0; i < 4; ++i) {
        const auto r = held[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, fmt::format("{}\n", i));
    }
}

TEST_F(HttpServerCoreTest, FullHandlerPoolAnswers503AndLosesNothing) {
    start(1, 1);  // one handler thread, one request waiting for it
    auto running = std::async(std::launch::async, [this] { return get(url("/block?a"), 30s); });
    ASSERT_TRUE(awaitBlocked(1));

    // Two more: one waits for the thread, the other finds the waiting room full.
    std::vector<std::unique_ptr<RawClient>> more;
    for (const char* id : {"b", "c"}) {
        more.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(
            more.back()->send(fmt::format("GET /block?{} HTTP/1.1\r\nHost: x\r\n\r\n", id)));
    }
    std::optional<std::string> refusal;
    std::size_t refusedAt = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!refusal && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < more.size() && !refusal; ++i) {
            refusal = more[i]->readResponse(50ms);
            refusedAt = i;
        }
    }
    ASSERT_TRUE(refusal) << "no request was refused";
    EXPECT_TRUE(refusal->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *refusal;
    EXPECT_NE(refusal->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *refusal;
    EXPECT_TRUE(refusal->ends_with("\r\n\r\nserver busy\n")) << *refusal;
    // Routes answered on the I/O threads do not need the pool.
    EXPECT_EQ(get(url("/fast"), 5s).status, 200);

    release.open();
    const auto first = running.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "a\n");
    const std::size_t waitedAt = 1 - refusedAt;
    const auto waited = more[waitedAt]->readResponse(10s);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->starts_with("HTTP/1.1 200 OK\r\n")) << *waited;
    EXPECT_TRUE(waited->ends_with(waitedAt == 0 ? "\r\n\r\nb\n" : "\r\n\r\nc\n")) << *waited;
    EXPECT_EQ(blocked.load(), 2);  // the refused request never reached a handler

    // The refused request's connection stays usable.
    ASSERT_TRUE(more[refusedAt]->send("GET /pooled HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto later = more[refusedAt]->readResponse(5s);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->starts_with("HTTP/1.1 200 OK\r\n")) << *later;
}

TEST_F(HttpServerCoreTest, ConcurrentLoadOnBothKindsOfRoutes) {
    start(4, 1024);
    constexpr int kClients = 8;
    constexpr int kRequests = 40;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [this, c] {
            RawClient client(server->port());
            int answered = 0;
            for (int i = 0; i < kRequests && client.connected(); ++i) {
                const char* target = (i + c) % 2 == 0 ? "/fast" : "/pooled";
                if (!client.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target))) {
                    break;
                }
                const auto answer = client.readResponse(10s);
                answered += answer && answer->starts_with("HTTP/1.1 200 OK\r\n");
            }
            return answered;
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), kRequests);
    }
}

// A settle runs after the handlers of IoThread routes and before their answers: whatever a
// handler left to it is done by the time its answer arrives, with many connections at once.
TEST(HttpServerSettleTest, NoAnswerLeavesBeforeTheSettleAfterItsHandler) {
    std::atomic<int> handled{0};
    std::atomic<int> settledUpTo{0};
    std::atomic<int> settles{0};
    ServerOptions options;
    options.ioThreads = 2;
    HttpServer server(options);
    server.route(
        "/effect",
        [&](const ServerRequest&) {
            return ServerResponse::text(200, std::to_string(handled.fetch_add(1) + 1));
        },
        std::nullopt, RunOn::IoThread);
    server.settleBeforeAnswers([&] {
        const int seen = handled.load();
        int before = settledUpTo.load();
        while (before < seen && !settledUpTo.compare_exchange_weak(before, seen)) {
        }
        ++settles;
    });
    auto listening = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message();
    std::thread serving([&] { (void)server.serve(); });

    constexpr int kConnections = 40;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& client : clients) {
            ASSERT_TRUE(client->send("GET /effect HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto answer = clients[i]->readResponse(10s);
            ASSERT_TRUE(answer) << "round " << round << ", connection " << i;
            const auto body = answer->substr(answer->find("\r\n\r\n") + 4);
            EXPECT_LE(std::stoi(body), settledUpTo.load()) << "answered before its settle";
        }
    }
    EXPECT_GE(settles.load(), 1);
    EXPECT_EQ(handled.load(), 3 * kConnections);
    server.close();
    serving.join();
}

}  // namespace
}  // namespace orvak::net
