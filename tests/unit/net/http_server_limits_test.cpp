// The server against slow and hostile peers: time limits, the connection cap, oversized header
// lines, shutdown with requests still arriving, and the report of whether an answer went out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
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

// A server with the given options on 127.0.0.1, serving /healthz, on a thread of its own.
class ServedServer {
public:
    explicit ServedServer(ServerOptions options = {}) : server_(options) {
        server_.route("/healthz",
                      [](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
    }
    ~ServedServer() {
        server_.close();
        if (thread_.joinable()) thread_.join();
    }
    ServedServer(const ServedServer&) = delete;
    ServedServer& operator=(const ServedServer&) = delete;

    HttpServer& server() { return server_; }

    void start() {
        auto listening = server_.listen("127.0.0.1", 0);
        ASSERT_TRUE(listening) << listening.error().message();
        thread_ = std::thread([this] { (void)server_.serve(); });
    }

    std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", server_.port(), target);
    }
    std::uint16_t port() const { return server_.port(); }

private:
    HttpServer server_;
    std::thread thread_;
};

ServerOptions shortLimits() {
    ServerOptions options;
    options.idleTimeout = 300ms;
    options.requestTimeout = 300ms;
    return options;
}

struct StalledCase {
    std::string name;
    std::string sent;  // what the peer sends before it stalls
};

class StalledConnectionTest : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledConnectionTest, IsClosedOnceItsTimeLimitPasses) {
    ServedServer served(shortLimits());
    served.start();
    RawClient peer(served.port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(GetParam().sent));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.closedByPeer(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, StalledConnectionTest,
    ::testing::Values(StalledCase{"IdleAfterConnecting", ""},
                      StalledCase{"IdleAfterAnAnswer", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
                      StalledCase{"SlowHeader", "GET /healthz HTTP/1.1\r\nHost: x\r\n"},
                      StalledCase{"StalledBody",
                                  "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                                  "\r\n0123456789"}),
    [](const ::testing::TestParamInfo<StalledCase>& param) { return param.param.name; });

TEST(HttpServerLimitsTest, ActiveKeepAliveConnectionOutlivesTheIdleLimit) {
    ServedServer served(shortLimits());
    served.start();
    RawClient peer(served.port());
    ASSERT_TRUE(peer.connected());
    // Each request resets the idle clock: six requests 100 ms apart span twice the limit.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(peer.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto answer = peer.readResponse(5s);
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
        std::this_thread::sleep_for(100ms);
    }
}

TEST(HttpServerLimitsTest, DefaultLimitsAreAtMostAMinuteAndHalfAMinute) {
    const ServerOptions defaults;
    EXPECT_LE(defaults.idleTimeout, 60s);
    EXPECT_LE(defaults.requestTimeout, 30s);
    EXPECT_GT(defaults.maxConnections, 0U);
}

// The sanitizer runtimes cannot keep two thousand threads running; they check the same code with
// fewer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kHostileConnections = 200;
#else
constexpr int kHostileConnections = 2000;
#endif

// Lowers the soft open-file limit for the object's lifetime, as many systems start services.
class LowFileLimit {
public:
    explicit LowFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LowFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LowFileLimit(const LowFileLimit&) = delete;
    LowFileLimit& operator=(const LowFileLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(HttpServerLimitsTest, HealthzAnswersWithTwoThousandHostileConnectionsOpen) {
    rlimit hard{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
    if (hard.rlim_max < 4200) GTEST_SKIP() << "the hard open-file limit is below 4200";
    const LowFileLimit low(1024);
    ServedServer served;
    served.start();
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max) << "the server raises the soft limit";
    std::vector<std::unique_ptr<RawClient>> hostile;
    for (int i = 0; i < kHostileConnections; ++i) {
        hostile.push_back(std::make_unique<RawClient>(served.port()));
        ASSERT_TRUE(hostile.back()->connected()) << "connection " << i;
        if (i % 2 == 1) {
            ASSERT_TRUE(hostile.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        }
    }

    const auto answer = get(served.url("/healthz"), 10s);

    EXPECT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.status, 200);
}

// A connection that has started sending a request and stalls.
std::unique_ptr<RawClient> stalledRequest(std::uint16_t port) {
    auto peer = std::make_unique<RawClient>(port);
    EXPECT_TRUE(peer->send("GET /healthz HTTP/1.1\r\n"));
    return peer;
}

TEST(HttpServerLimitsTest, ConnectionBeyondTheCapClosesTheOldestIdleOneFirst) {
    ServerOptions options;
    options.maxConnections = 3;
    ServedServer served(options);
    served.start();
    const auto receiving1 = stalledRequest(served.port());
    RawClient idle(served.port());
    ASSERT_TRUE(idle.connected());
    const auto receiving2 = stalledRequest(served.port());
    // Also gives the server time to read what the stalled peers sent.
    ASSERT_FALSE(idle.closedByPeer(200ms));

    // The idle one goes, though another is older.
    EXPECT_EQ(get(served.url("/healthz"), 5s).status, 200);
    EXPECT_TRUE(idle.closedByPeer(5s));
    EXPECT_FALSE(receiving1->closedByPeer(100ms));

    // With none idle, the oldest one still sending its request goes.
    const auto receiving3 = stalledRequest(served.port());
    ASSERT_FALSE(receiving3->closedByPeer(200ms));
    EXPECT_EQ(get(served.url("/healthz"), 5s).status, 200);
    EXPECT_TRUE(receiving1->closedByPeer(5s));
    EXPECT_FALSE(receiving2->closedByPeer(100ms));
}

TEST(HttpServerLimitsTest, OverlongHeaderLineIsAnswered431) {
    for (const std::size_t length : {std::size_t{65534}, std::size_t{65536}, std::size_t{200000}}) {
        ServedServer served;
        served.start();
        RawClient peer(served.port());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " +
                              std::string(length, 'a') + "\r\n\r\n"));
        const auto answer = peer.readResponse(5s);
        ASSERT_TRUE(answer) << "line of " << length << " bytes";
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
            << *answer;
    }
}

TEST(HttpServerLimitsTest, GracefulShutdownDoesNotWaitForRequestsStillArriving) {
    ServedServer served;
    served.start();
    RawClient slowHeader(served.port());
    ASSERT_TRUE(slowHeader.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    RawClient stalledBody(served.port());
    ASSERT_TRUE(stalledBody.send("POST /healthz HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"));
    // Both requests have reached the server once a later one is answered.
    ASSERT_EQ(get(served.url("/healthz"), 5s).status, 200);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(served.server().shutdown(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(slowHeader.closedByPeer(2s));
}

TEST(HttpServerLimitsTest, OnWrittenReportsWhetherTheAnswerWentOut) {
    ServerOptions options;
    options.requestTimeout = 5s;  // bounds the write should the reset not end it
    ServedServer served(options);
    std::atomic<int> delivered{0};
    std::atomic<int> lost{0};
    served.server().route("/big", [&](const ServerRequest&) {
        ServerResponse answer = ServerResponse::text(200, std::string(16u << 20, 'x'));
        answer.onWritten = [&](bool written) { ++(written ? delivered : lost); };
        return answer;
    });
    served.start();

    const auto whole = get(served.url("/big"), 60s);
    ASSERT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.body.size(), (16u << 20) + 1);

    std::optional<RawClient> leaver(served.port());
    ASSERT_TRUE(leaver->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(leaver->readUntil("\r\n\r\n", 60s));
    leaver->resetOnClose();
    leaver.reset();

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lost.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(lost.load(), 1);
}

// Connects with a receive buffer too small for the answers below, and then reads nothing.
class NonReadingPeer {
public:
    explicit NonReadingPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NonReadingPeer() { ::close(fd_); }
    NonReadingPeer(const NonReadingPeer&) = delete;
    NonReadingPeer& operator=(const NonReadingPeer&) = delete;

    bool ask(std::string_view request) {
        return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(request.size());
    }

    // Reads what came until the server ends the connection (true), or until `limit` passes.
    bool readsToTheEnd(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char scratch[16384];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(HttpServerLimitsTest, AnswerThePeerNeverTakesIsCutAtTheAnswerLimit) {
    ServerOptions options;
    options.idleTimeout = 60s;
    options.requestTimeout = 500ms;
    ServedServer served(options);
    std::atomic<int> delivered{0};
    std::atomic<int> lost{0};
    // Small enough for the server's send buffer to hold all of it: the last write succeeds,
    // yet the answer has not gone out.
    served.server().route("/unread", [&](const ServerRequest&) {
        ServerResponse answer = ServerResponse::text(200, std::string(256u << 10, 'x'));
        answer.onWritten = [&](bool written) { ++(written ? delivered : lost); };
        return answer;
    });
    served.start();

    NonReadingPeer peer(served.port());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.ask("GET /unread HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto deadline = started + 10s;
    while (lost.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(lost.load(), 1) << "the answer was not given up within the answer limit";
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

// The same without anyone waiting on the answer's delivery: the connection waits for its next
// request at once, and is still cut when the answer is not taken in within the answer limit,
// long before the idle limit.
TEST(HttpServerLimitsTest, KeptAnswerThePeerNeverTakesIsCutAtTheAnswerLimit) {
    ServerOptions options;
    options.idleTimeout = 60s;
    options.requestTimeout = 300ms;
    ServedServer served(options);
    served.server().route("/unread", [](const ServerRequest&) {
        return ServerResponse::text(200, std::string(256u << 10, 'x'));
    });
    served.start();

    NonReadingPeer peer(served.port());
    ASSERT_TRUE(peer.ask("GET /unread HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(1500ms);  // past the answer limit, far from the idle limit
    EXPECT_TRUE(peer.readsToTheEnd(10s)) << "the connection was kept open";
}

}  // namespace
}  // namespace orvak::net
