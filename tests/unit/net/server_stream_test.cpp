// Streaming answers: pushed bytes go out in order after the head, a quiet stream gets its
// keep-alive text, a peer that leaves ends the stream, and one that stops reading is cut off.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "server_test_clients.h"

namespace orvak::net::servertest {
namespace {

// A server whose /stream answer hands its stream to the test.
class ServerStreamTest : public ::testing::Test {
protected:
    void start(std::size_t maxQueued, std::chrono::milliseconds keepAliveEvery) {
        server.route(
            "/stream",
            [this, maxQueued, keepAliveEvery](const ServerRequest&) {
                auto stream =
                    std::make_shared<ServerStream>(maxQueued, ": ping\n\n", keepAliveEvery);
                {
                    std::lock_guard lock(mu);
                    streams.push_back(stream);
                }
                ServerResponse response;
                response.headers = {{"Content-Type", "text/event-stream"}};
                response.stream = stream;
                return response;
            },
            kNoBody, RunOn::IoThread);
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        serving = std::thread([this] { (void)server.serve(); });
    }
    void TearDown() override {
        server.close();
        if (serving.joinable()) serving.join();
    }

    std::shared_ptr<ServerStream> streamNumber(std::size_t at) {
        for (int tries = 0; tries < 500; ++tries) {
            {
                std::lock_guard lock(mu);
                if (streams.size() > at) return streams[at];
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }

    static std::shared_ptr<const std::string> bytes(std::string text) {
        return std::make_shared<const std::string>(std::move(text));
    }

    HttpServer server;
    std::thread serving;
    std::mutex mu;
    std::vector<std::shared_ptr<ServerStream>> streams;
};

TEST_F(ServerStreamTest, PushedBytesFollowTheHeadInOrderUntilTheStreamEnds) {
    start(1 << 20, 100ms);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = client.readUntil("\r\n\r\n", 10s);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *head;
    EXPECT_NE(head->find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(head->find("Content-Length"), std::string::npos);

    auto stream = streamNumber(0);
    ASSERT_TRUE(stream);
    // Quiet for longer than the keep-alive spell: the keep-alive text comes.
    EXPECT_TRUE(client.readUntil(": ping\n\n", 10s));
    EXPECT_TRUE(stream->push(bytes("one\n")));
    EXPECT_TRUE(stream->push(bytes("two\n")));
    EXPECT_TRUE(client.readUntil("two\n", 10s));
    stream->end();
    EXPECT_FALSE(stream->push(bytes("three\n")));
    EXPECT_TRUE(client.closedByPeer(10s));
}

TEST_F(ServerStreamTest, PeerThatLeavesEndsTheStream) {
    start(1 << 20, 10s);
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.readUntil("\r\n\r\n", 10s));
    }
    auto stream = streamNumber(0);
    ASSERT_TRUE(stream);
    bool ended = false;
    for (int tries = 0; tries < 500 && !ended; ++tries) {
        ended = stream->ended();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

TEST_F(ServerStreamTest, ReaderThatFallsBehindIsCutOff) {
    start(256 * 1024, 10s);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto stream = streamNumber(0);
    ASSERT_TRUE(stream);
    // The client reads nothing: once the socket buffers are full the pushes pile up to the bound,
    // and the push beyond it ends the stream instead of waiting.
    const auto piece = bytes(std::string(64 * 1024, 'x'));
    int pushed = 0;
    while (stream->push(piece) && pushed < 4096) {
        ++pushed;
        if (pushed % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(pushed, 4096);
    EXPECT_TRUE(stream->ended());
    EXPECT_TRUE(client.closedByPeer(10s));
}

}  // namespace
}  // namespace orvak::net::servertest
