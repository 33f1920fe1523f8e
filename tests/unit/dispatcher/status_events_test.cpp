// GET /events of the status page: a status event at once and after changes (a burst coalesced
// into a few), a heartbeat comment when quiet, and at most 64 streams at once.

#include "dispatcher/status_events.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/status_routes.h"
#include "harness.h"
#include "unit/net/server_test_clients.h"

namespace orvak::dispatcher::test {
namespace {

using net::servertest::RawClient;

// The dispatcher's routes and its status page (heartbeat every 200 ms) on a server of its own.
class StatusEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.startServer([this](net::HttpServer& server) { page.mount(server); });
    }
    // The extra routes belong to the fixture: they stop before it goes.
    void TearDown() override { h.stopServer(); }

    std::unique_ptr<RawClient> openStream() {
        auto reader = std::make_unique<RawClient>(h.port());
        reader->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return reader;
    }

    // The data of the next status event on `client`, decoded (null when none comes in time).
    static nlohmann::json nextStatus(RawClient& client) {
        if (!client.readUntil("event: status\n", std::chrono::seconds{10})) return nullptr;
        const auto line = client.readUntil("\n\n", std::chrono::seconds{10});
        if (!line) return nullptr;
        const auto data = line->find("data: ");
        if (data == std::string::npos) return nullptr;
        return nlohmann::json::parse(line->substr(data + 6));
    }

    Harness h{{kSlot1, kSlot2}, notServed()};
    StatusPage page{*h.dispatcher, StatusSettings{"", "", nowLocal()},
                    std::chrono::milliseconds{200}};
    net::HttpClient client{std::chrono::seconds{30}};
};

TEST_F(StatusEventsTest, StreamCarriesTheStatusAtOnceAndAfterEveryChange) {
    auto stream = openStream();
    const auto head = stream->readUntil("\r\n\r\n", std::chrono::seconds{10});
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    ASSERT_TRUE(stream->readUntil("retry: 2000\n\n", std::chrono::seconds{10}));
    const auto first = nextStatus(*stream);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["slots"][0]["state"], "free");
    EXPECT_EQ(first["slots"][1]["state"], "free");

    const auto base = h.baseUrl();
    const auto posted = client.post(base + "/wakeup", commentEvent(7, "/claude fix it"));
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 200);
    // The assignment and its activity entry may come as one event or two.
    nlohmann::json latest;
    for (int events = 0; events < 3; ++events) {
        latest = nextStatus(*stream);
        ASSERT_TRUE(latest.is_object());
        if (!latest["activity"].empty()) break;
    }
    EXPECT_EQ(latest["slots"][0]["state"], "busy");
    EXPECT_EQ(latest["slots"][0]["issue"], 7);
    EXPECT_EQ(latest["activity"][0]["kind"], "assigned");

    // Quiet now: a heartbeat comment keeps the stream open.
    EXPECT_TRUE(stream->readUntil(": heartbeat\n\n", std::chrono::seconds{10}));

    // The relay registration is not a dispatcher change, and is sent all the same.
    EXPECT_EQ(latest["relay"]["state"], "not registered");
    page.relay().registered(nowLocal());
    const auto registered = nextStatus(*stream);
    ASSERT_TRUE(registered.is_object());
    EXPECT_EQ(registered["relay"]["state"], "registered");
}

TEST_F(StatusEventsTest, AtMostSixtyFourStreamsAtOnce) {
    std::vector<std::unique_ptr<RawClient>> streams;
    for (std::size_t i = 0; i < kMaxStatusStreams; ++i) {
        streams.push_back(openStream());
        ASSERT_TRUE(streams.back()->readUntil("retry: 2000\n\n", std::chrono::seconds{10})) << i;
    }
    auto refused = openStream();
    const auto answer = refused->readResponse(std::chrono::seconds{10});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
    EXPECT_NE(answer->find("too many event streams\n"), std::string::npos);

    // A stream whose reader left makes room for another.
    streams.pop_back();
    bool room = false;
    for (int tries = 0; tries < 200 && !room; ++tries) {
        room = page.events().openStreams() < kMaxStatusStreams;
        if (!room) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_TRUE(room);
    auto again = openStream();
    EXPECT_TRUE(again->readUntil("retry: 2000\n\n", std::chrono::seconds{10}));
}

TEST(StatusEventVolume, AHundredChangesMakeAFewEventsTheLastShowingTheLatestStatus) {
    ChangeSignal changes;
    std::atomic<int> state{0};
    // About as large as the report of a busy dispatcher.
    const std::string padding(50000, 'x');
    StatusEvents events(changes, [&] {
        return R"({"n":)" + std::to_string(state.load()) + R"(,"pad":")" + padding + "\"}";
    });
    net::HttpServer server;
    server.route(
        "/events", [&](const net::ServerRequest& r) { return events.handleEvents(r); },
        net::kNoBody);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::thread serving([&] { (void)server.serve(); });

    RawClient stream(server.port());
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(stream.readUntil(R"("n":0,)", std::chrono::seconds{10}));
    ASSERT_TRUE(stream.readUntil("\n\n", std::chrono::seconds{10}));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i) {
        state = i;
        changes.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    const auto received = stream.readUntil(R"("n":100,)", std::chrono::seconds{10});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(received) << "the last change reaches the stream";
    // One event when the burst began, one per interval while it lasted, one after it.
    const auto bound = 2 + static_cast<std::size_t>(elapsed / kStatusEventInterval);
    std::size_t sent = 0;
    for (auto at = received->find("event: status"); at != std::string::npos;
         at = received->find("event: status", at + 1)) {
        ++sent;
    }
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, bound) << "in " << std::chrono::duration<double>(elapsed).count() << " s";
    EXPECT_LE(received->size(), bound * (padding.size() + 100));
    ASSERT_TRUE(stream.readUntil("\n\n", std::chrono::seconds{10}));
    EXPECT_FALSE(stream.readUntil("event: status", std::chrono::milliseconds{600}))
        << "nothing more once quiet";

    server.close();
    serving.join();
}

}  // namespace
}  // namespace orvak::dispatcher::test
