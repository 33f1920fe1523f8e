/*
 * Runs an HttpServer on a loopback port and checks what clients observe, from routing and response
 * framing to body limits, keep-alive and stopping. The fixture tests register their routes, call
 * start(), which listens and then serves on a second thread, and send requests through libcurl
 * helpers, or through RawClient where exact bytes or connection reuse matter. Handlers run off the
 * test thread, so they share state with the test body through mutexes and the two gates.
 * TearDown() closes the server before joining the serving thread, and the outcome of serve() may
 * be read only after that join. The last two tests use bare servers to check listen and serve
 * errors.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server_test_clients.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using namespace orvak::net::servertest;

// ---- fixture ----

class HttpServerTest : public ::testing::Test {
protected:
    // Listens on 127.0.0.1 with a free port and serves on a thread of its own.
    void start() {
        // Port 0 asks the system for a free port, so parallel test runs do not collide. The real
        // number is read back from the server before any URL is built.
        auto listening = server.listen("127.0.0.1", 0);
        ASSERT_TRUE(listening) << listening.error().message();
        port = server.port();
        ASSERT_NE(port, 0);
        // Listening has already succeeded here, so the port is known before this thread runs. The
        // result is stored without a lock, and joining the thread is what makes it readable
        // elsewhere.
        serveThread = std::thread([this] { serveResult = server.serve(); });
    }

    void TearDown() override {
        // Closing comes first because it is what makes serve() return; joining before it would
        // wait on a server that is still running.
        server.close();
        // Not joinable when a test never started the server or has already joined the thread
        // itself to read serveResult.
        if (serveThread.joinable()) {
            serveThread.join();
        }
    }

    std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", port, target);
    }

    // Handlers capture these; they are declared before the server so that they outlive it.
    Gate entered;
    // Keeps a handler blocked until the test opens it, whereas `entered` goes the other way and
    // tells the test that a handler is running.
    Gate release;
    std::mutex busy;
    std::mutex seenMu;
    std::optional<ServerRequest> seen;

    HttpServer server;
    std::uint16_t port = 0;
    std::thread serveThread;
    // Empty until serve() returns. Written by serveThread, so join that thread before looking at
    // it.
    std::optional<Result<void>> serveResult;
};

TEST_F(HttpServerTest, RoutesExactPathsAndAnswersUnknownOnes404) {
    server.route("/a", [](const ServerRequest&) { return ServerResponse::text(200, "a"); });
    server.route("/a/b", [](const ServerRequest&) { return ServerResponse::text(200, "a/b"); });
    server.route("/", [](const ServerRequest&) { return ServerResponse::text(200, "root"); });
    start();

    struct Case {
        std::string target;
        long status;
        std::string body;
    };
    // The query is dropped before matching, so "/a?x=1" reaches "/a". Matching is exact and
    // case-sensitive: "/a/" does not fall back to "/a", and the "/" route does not catch unknown
    // paths.
    const std::vector<Case> cases = {
        {"/a", 200, "a\n"},
        {"/a?x=1", 200, "a\n"},
        {"/a/b", 200, "a/b\n"},
        {"/", 200, "root\n"},
        {"/a/", 404, "404 page not found\n"},
        {"/a/b/c", 404, "404 page not found\n"},
        {"/A", 404, "404 page not found\n"},
        {"/nothing", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        const auto r = get(url(c.target));
        ASSERT_EQ(r.code, CURLE_OK) << c.target;
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        if (c.status == 404) {
            EXPECT_TRUE(r.hasHeader("Content-Type: text/plain; charset=utf-8")) << c.target;
            EXPECT_TRUE(r.hasHeader("X-Content-Type-Options: nosniff")) << c.target;
        }
    }
}

TEST_F(HttpServerTest, HandlerSeesMethodTargetHeadersBodyAndPeer) {
    // Copies the request out, because the assertions run on the test thread after the handler has
    // returned.
    server.route("/echo", [this](const ServerRequest& request) {
        std::lock_guard lock(seenMu);
        seen = request;
        return ServerResponse::text(200, "ok");
    });
    start();

    // In libcurl's header syntax a name with a colon and no value suppresses that header, so
    // "Expect:" keeps a 100-continue exchange out of this test.
    const auto r = sendBody("PUT", url("/echo?x=1&y=two"), "payload bytes", false,
                            {"X-Probe: yes", "Expect:"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);

    std::lock_guard lock(seenMu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "PUT");
    EXPECT_EQ(seen->target, "/echo?x=1&y=two");
    EXPECT_EQ(seen->path, "/echo");
    EXPECT_EQ(seen->query, "x=1&y=two");
    // Header lookup ignores case, so both spellings find "X-Probe", and a header that was not sent
    // reads as an empty string.
    EXPECT_EQ(seen->header("x-probe"), "yes");
    EXPECT_EQ(seen->header("X-PROBE"), "yes");
    EXPECT_EQ(seen->header("X-Absent"), "");
    EXPECT_EQ(seen->body, "payload bytes");
    EXPECT_FALSE(seen->bodyTruncated);
    EXPECT_TRUE(seen->remoteAddress.starts_with("127.0.0.1:")) << seen->remoteAddress;
    // The prefix check above would also accept port 0, so this one makes sure that the peer's real
    // port was filled in.
    EXPECT_NE(seen->remoteAddress, "127.0.0.1:0");
    EXPECT_TRUE(seen->fromLoopback);
}

TEST_F(HttpServerTest, TextJsonAndEmptyAnswersAreFramedExactly) {
    server.route("/text",
                 [](const ServerRequest&) { return ServerResponse::text(409, "slot busy"); });
    server.route("/json",
                 [](const ServerRequest&) { return ServerResponse::json(201, "{\"a\":1}\n"); });
    server.route("/empty", [](const ServerRequest&) { return ServerResponse{}; });
    // A shared body is sent in place of `body`, and its owner keeps it.
    const auto held = std::make_shared<const std::string>("[1,2]\n");
    server.route("/shared", [held](const ServerRequest&) {
        ServerResponse response = ServerResponse::json(200, held);
        response.body = "not sent";
        return response;
    });
    start();

    struct Case {
        std::string target;
        std::string expected;
    };
    // Content-Length counts the newline that text() appends: "slot busy" is 9 characters, sent as
    // 10. json() adds none, so its 8 and 6 bytes are the given strings as they stand. A default
    // response has status 200, no Content-Type and an explicit length of 0, which a keep-alive
    // client needs to know that the answer has ended.
    const std::vector<Case> cases = {
        {"/text",
         "HTTP/1.1 409 Conflict\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\n"
         "Content-Length: 10\r\n"
         "\r\n"
         "slot busy\n"},
        {"/json",
         "HTTP/1.1 201 Created\r\n"
         "Content-Type: application/json\r\n"
         "Date: <date>\r\n"
         "Content-Length: 8\r\n"
         "\r\n"
         "{\"a\":1}\n"},
        {"/empty",
         "HTTP/1.1 200 OK\r\n"
         "Date: <date>\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"/shared",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/json\r\n"
         "Date: <date>\r\n"
         "Content-Length: 6\r\n"
         "\r\n"
         "[1,2]\n"},
    };
    // Sharing one connection makes framing errors visible across cases, since a surplus or missing
    // byte in one answer would shift the start of the next.
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    for (const auto& c : cases) {
        // All on one keep-alive connection.
        ASSERT_TRUE(client.send(fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", c.target)));
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.target;
        // The date changes from run to run, so it is replaced by a fixed marker before the exact
        // comparison.
        EXPECT_EQ(withoutDate(*response), c.expected);
    }
    EXPECT_EQ(*held, "[1,2]\n");
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsDoNotDelayANewRequest) {
    server.route("/quick", [](const ServerRequest&) { return ServerResponse::text(200, "quick"); });
    start();

    std::vector<std::unique_ptr<RawClient>> idle;
    // Reading each answer ensures that the request is finished and the connection is merely idle.
    // Keeping the clients in the vector holds all 300 connections open while the last request is
    // made; a server that tied a small fixed set of threads to connections would stall there.
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RawClient>(port);
        ASSERT_TRUE(client->connected()) << i;
        ASSERT_TRUE(client->send("GET /quick HTTP/1.1\r\nHost: test\r\n\r\n"));
        ASSERT_TRUE(client->readResponse()) << i;
        idle.push_back(std::move(client));
    }
    const auto r = get(url("/quick"), 10s);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "quick\n");
}

TEST_F(HttpServerTest, HandlerBlockedOnALockDoesNotDelayAnotherRoute) {
    server.route("/locked", [this](const ServerRequest&) {
        entered.open();
        // Bounded: the test body holds the lock only within its own scope.
        std::lock_guard lock(busy);
        return ServerResponse::text(200, "locked");
    });
    server.route("/quick", [](const ServerRequest&) { return ServerResponse::text(200, "quick"); });
    start();

    // The lock must be taken before the request is launched, or the handler could pass through it
    // and finish without ever blocking.
    std::unique_lock hold(busy);
    auto blocked = std::async(std::launch::async, [&] { return get(url("/locked")); });
    // An early return would destroy `blocked` before `hold`, and the destructor of a std::async
    // future waits for its task. That task would be waiting for a handler stuck on the lock still
    // held here.
    EXPECT_TRUE(entered.wait());  // no early return while the lock is held

    const auto quick = get(url("/quick"), 10s);
    EXPECT_EQ(quick.code, CURLE_OK);
    EXPECT_EQ(quick.body, "quick\n");

    // Has to precede blocked.get(), which waits for a handler that needs this lock.
    hold.unlock();
    const auto r = blocked.get();
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "locked\n");
}

TEST_F(HttpServerTest, BodyCapsTruncateOrReject) {
    // Answers with what the handler saw: length, whether cut, whether the bytes are the sent ones.
    auto describe = [](const ServerRequest& request) {
        // Compares with a freshly generated payload of the received length. This works for cut
        // bodies because a shorter payload equals the beginning of a longer one.
        const bool intact = request.body == payload(request.body.size());
        return ServerResponse::text(200, fmt::format("{} {} {}", request.body.size(),
                                                     request.bodyTruncated ? "cut" : "whole",
                                                     intact ? "intact" : "garbled"));
    };
    server.route("/cut", describe, BodyLimit{65536, BodyLimit::Over::Truncate});
    server.route("/refuse", describe, BodyLimit{65536, BodyLimit::Over::Reject});
    start();

    struct Case {
        std::string target;
        size_t size;
        bool chunked;
        long status;
        std::string body;
    };
    // The limit is inclusive: 65536 bytes arrive whole under both policies, while 65537 is cut to
    // 65536 or refused with 413. Chunked and plain uploads are both tried because a chunked
    // request does not announce its total size, so an excess shows only while the body is being
    // read.
    const std::vector<Case> cases = {
        {"/cut", 1 << 20, true, 200, "65536 cut intact\n"},
        {"/cut", 1 << 20, false, 200, "65536 cut intact\n"},
        {"/cut", 65536, true, 200, "65536 whole intact\n"},
        {"/cut", 65537, false, 200, "65536 cut intact\n"},
        {"/cut", 10, true, 200, "10 whole intact\n"},
        {"/refuse", 1 << 20, true, 413, "request body too large\n"},
        {"/refuse", 1 << 20, false, 413, "request body too large\n"},
        {"/refuse", 65537, true, 413, "request body too large\n"},
        {"/refuse", 65536, true, 200, "65536 whole intact\n"},
        {"/refuse", 0, false, 200, "0 whole intact\n"},
    };
    for (const auto& c : cases) {
        const std::string label =
            fmt::format("{} {} bytes chunked={}", c.target, c.size, c.chunked);
        const auto r = sendBody("POST", url(c.target), payload(c.size), c.chunked);
        // Required for refused uploads too: the client must receive the complete 413 answer rather
        // than a broken connection.
        ASSERT_EQ(r.code, CURLE_OK) << label;
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.body, c.body) << label;
    }
}

TEST_F(HttpServerTest, TruncatedBodyLeavesTheConnectionUsable) {
    server.route(
        "/cut",
        [](const ServerRequest& request) {
            return ServerResponse::text(200, fmt::format("{}", request.body.size()));
        },
        BodyLimit{16, BodyLimit::Over::Truncate});
    start();

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string chunked = "POST /cut HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal, so "400" announces 1024 bytes. 64 such chunks make 65536 bytes,
    // far beyond the limit of 16.
    for (int i = 0; i < 64; ++i) {
        chunked += "400\r\n" + payload(0x400) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(client.send(chunked));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with("\r\n\r\n16\n")) << *first;

    // Succeeds only if the server consumed the rest of the first body, including its final zero
    // chunk. Leftover bytes would otherwise be parsed as the start of this request. The answer of
    // 3 also shows that no earlier bytes leaked into the new body.
    ASSERT_TRUE(client.send("POST /cut HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc"));
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ends_with("\r\n\r\n3\n")) << *second;
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    server.route("/echo", [](const ServerRequest& request) {
        return ServerResponse::text(200, request.body);
    });
    server.route(
        "/refuse", [](const ServerRequest&) { return ServerResponse::text(200, "called"); },
        BodyLimit{10, BodyLimit::Over::Reject});
    start();

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // Sends the headers alone and holds the body back, so the interim answer cannot have been
    // triggered by body bytes.
    ASSERT_TRUE(client.send(
        "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.readUntil("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("hello"));
    const auto answer = client.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nhello\n")) << *answer;

    // A body that is refused anyway gets the final answer instead of 100 Continue.
    RawClient refused(port);
    ASSERT_TRUE(refused.connected());
    ASSERT_TRUE(
        refused.send("POST /refuse HTTP/1.1\r\nHost: test\r\nContent-Length: 11\r\nExpect: "
                     "100-continue\r\n\r\n"));
    // The announced 11 bytes are one over the limit of 10, so the refusal can be decided from the
    // headers. The body is never sent, and the first thing read must already be the 413.
    const auto refusal = refused.readResponse();
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("HTTP/1.1 413 ")) << *refusal;
    EXPECT_TRUE(refused.closedByPeer());
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
    server.route("/quick", [](const ServerRequest&) { return ServerResponse::text(200, "quick"); });
    start();

    RawClient once(port);
    ASSERT_TRUE(once.connected());
    // HTTP/1.0 does not require a Host header and closes by default. The status line answers with
    // the client's own version.
    ASSERT_TRUE(once.send("GET /quick HTTP/1.0\r\n\r\n"));
    const auto answer = once.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nquick\n")) << *answer;
    EXPECT_TRUE(once.closedByPeer());

    RawClient kept(port);
    ASSERT_TRUE(kept.connected());
    // The second pass proves that the connection survived the first. The header is checked as
    // well, because a 1.0 client assumes closing unless the server confirms keep-alive.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.send("GET /quick HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        const auto again = kept.readResponse();
        ASSERT_TRUE(again) << i;
        EXPECT_NE(again->find("\r\nConnection: keep-alive\r\n"), std::string::npos) << *again;
    }
}

TEST_F(HttpServerTest, MalformedRequestIsAnswered400AndClosed) {
    // No routes are registered: the request line fails to parse, so the 400 comes before any path
    // lookup.
    start();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("NOT AN HTTP REQUEST\r\n\r\n"));
    const auto answer = client.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *answer;
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(HttpServerTest, GracefulShutdownFinishesRunningRequestsAndRefusesNewOnes) {
    server.route("/slow", [this](const ServerRequest&) {
        entered.open();
        std::this_thread::sleep_for(300ms);
        return ServerResponse::text(200, "done");
    });
    server.route("/quick", [](const ServerRequest&) { return ServerResponse::text(200, "quick"); });
    start();

    // This connection has completed a request and stays open, so shutdown has to close it itself
    // instead of waiting for the client to leave.
    RawClient idle(port);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send("GET /quick HTTP/1.1\r\nHost: test\r\n\r\n"));
    ASSERT_TRUE(idle.readResponse());

    auto slow = std::async(std::launch::async, [&] { return get(url("/slow")); });
    // Without this wait, shutdown could begin before the slow request arrives and refuse it as a
    // new one.
    ASSERT_TRUE(entered.wait());

    // True means that the running requests finished within the limit; the handler's 300ms fits
    // well inside 2s.
    EXPECT_TRUE(server.shutdown(2s));
    const auto r = slow.get();
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done\n");
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_FALSE(canConnect(port));

    // Joined here so that serveResult can be read; TearDown then finds nothing left to join. A
    // requested stop counts as success for serve(), not as an error.
    serveThread.join();
    ASSERT_TRUE(serveResult);
    EXPECT_TRUE(*serveResult) << serveResult->error().message();
}

TEST_F(HttpServerTest, ShutdownCutsRequestsThatOutlastTheLimit) {
    server.route("/hang", [this](const ServerRequest&) {
        entered.open();
        // Bounded, so that a test that fails before opening the gate does not leave the handler
        // blocked forever.
        release.wait(20s);
        return ServerResponse::text(200, "late");
    });
    start();

    auto hung = std::async(std::launch::async, [&] { return get(url("/hang")); });
    ASSERT_TRUE(entered.wait());
    // The handler is still waiting when the 200ms run out, so shutdown reports false and cuts the
    // connection.
    EXPECT_FALSE(server.shutdown(200ms));
    const auto r = hung.get();
    // Opened only after the client has its result, so that result cannot come from a handler that
    // finished normally. Opening it then spares the teardown the rest of the 20s wait.
    release.open();
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
}

TEST_F(HttpServerTest, CloseCutsRunningRequestsAtOnce) {
    server.route("/hang", [this](const ServerRequest&) {
        entered.open();
        release.wait(20s);
        return ServerResponse::text(200, "late");
    });
    start();

    auto hung = std::async(std::launch::async, [&] { return get(url("/hang")); });
    ASSERT_TRUE(entered.wait());
    server.close();
    // The handler is still blocked: the client can only have seen the connection cut.
    const auto r = hung.get();
    release.open();
    // libcurl reports this code when the connection ends without a single response byte, which
    // rules out a partial or late answer.
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
    EXPECT_FALSE(canConnect(port));

    serveThread.join();
    ASSERT_TRUE(serveResult);
    EXPECT_TRUE(*serveResult);
}

TEST(HttpServerListenTest, PortInUseIsReportedInTheSystemsWords) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the system choose one, and getsockname() then reads it back into the
    // same struct. The socket stays open through the loop to keep that port occupied.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t taken = ntohs(address.sin_port);

    struct Case {
        std::string host;
        std::string message;
    };
    // A loopback listener also blocks the wildcard addresses on the same port, so all three hosts
    // fail. The message repeats the host as it was passed, which leaves nothing before the colon
    // when it is empty.
    const std::vector<Case> cases = {
        {"127.0.0.1", fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken)},
        {"", fmt::format("listen tcp :{}: bind: address already in use", taken)},
        {"0.0.0.0", fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", taken)},
    };
    for (const auto& c : cases) {
        HttpServer server;
        const auto result = server.listen(c.host, taken);
        ASSERT_FALSE(result) << c.host;
        EXPECT_EQ(result.error().message(), c.message);
    }
    ::close(blocker);
}

TEST(HttpServerListenTest, ServeWithoutListenFails) {
    HttpServer server;
    EXPECT_EQ(server.port(), 0);
    // Can be called directly on the test thread because, without a listening socket, it returns an
    // error at once instead of blocking.
    const auto result = server.serve();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "serve: not listening");
}

}  // namespace
}  // namespace orvak::net
