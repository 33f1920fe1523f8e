// A client keeping connections keeps them for its later calls, and its copies' and threads'; a
// plain client does not.

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "support/peer_recorder.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using orvak::testing::PeerRecorder;

// A call that reached the recorder and was answered 200.
void expectAnswered(const Result<HttpResponse>& answer) {
    // A failed ASSERT leaves this helper, not the test that called it. It still keeps the line
    // below from reading a status out of a failed answer.
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
}

TEST(KeptConnectionsTest, RepeatedCallsShareOneConnectionAndPlainCallsDoNot) {
    PeerRecorder target;
    // The result of keepingConnections() is what the test uses; the temporary it was called on is
    // gone after this line.
    const HttpClient session = HttpClient(10s).keepingConnections(4);
    for (int i = 0; i < 3; ++i) {
        expectAnswered(session.post(target.url(), "{}", {{"Content-Type", "application/json"}}));
    }
    const HttpClient client(10s);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.post(target.url(), "{}"));
    const auto peers = target.peers();
    // Entries 0 to 2 come from the keeping client and 3 to 4 from the plain one, so the order of
    // the two loops matters to the indexes below.
    ASSERT_EQ(peers.size(), 5u);
    EXPECT_EQ(peers[1], peers[0]);
    EXPECT_EQ(peers[2], peers[0]);
    EXPECT_NE(peers[3], peers[0]);
    EXPECT_NE(peers[4], peers[3]);
}

TEST(KeptConnectionsTest, AConnectionThePeerClosesIsReplacedByANewOne) {
    PeerRecorder target(true);
    const HttpClient session = HttpClient(10s).keepingConnections(4);
    for (const char* body : {"one", "two", "three"})
        expectAnswered(session.post(target.url(), body));
    const auto peers = target.peers();
    // Three calls must leave exactly three entries, so a call that was silently sent twice would
    // fail here.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_NE(peers[1], peers[0]);
    EXPECT_NE(peers[2], peers[1]);
}

TEST(KeptConnectionsTest, AKeepingClientsCopiesShareItsConnections) {
    PeerRecorder target;
    // Declared before both clients and so destroyed after them, because they are built with its
    // address.
    const StopSignal stop;  // calls with a stop signal run on a kept multi handle
    const HttpClient keeping = HttpClient(10s, &stop).keepingConnections(4);
    const HttpClient copy = keeping;
    // Original, copy, original: the copy must reuse what the original opened, and the original
    // must still find it after the copy's call.
    for (const HttpClient* client : {&keeping, &copy, &keeping}) {
        expectAnswered(client->post(target.url(), "{}"));
    }
    const auto peers = target.peers();
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[1], peers[0]);
    EXPECT_EQ(peers[2], peers[0]);
}

TEST(KeptConnectionsTest, AKeepingClientServesManyThreadsOnFewConnections) {
    PeerRecorder target;
    const HttpClient keeping = HttpClient(10s).keepingConnections(4);
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 10;
    std::vector<std::thread> callers;
    // Sized before the threads start, so the vector never reallocates under them. Thread t writes
    // element t alone, which needs no lock.
    std::vector<int> answered(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&keeping, &target, &answered, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                const auto answer = keeping.post(target.url(), "{}");
                // A failed call is just not counted here; it shows after the join as a total below
                // 10 for that thread.
                if (answer && answer->status == 200) ++answered[t];
            }
        });
    }
    // The threads hold references to locals of this test, and joining also makes their counts
    // visible to the checks below.
    for (auto& caller : callers) caller.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answered[t], kCallsEach) << "thread " << t;
    const auto peers = target.peers();
    // 4 threads with 10 calls each give 40 entries; the set below reduces them to distinct peers,
    // of which at most 4 may remain.
    ASSERT_EQ(peers.size(), static_cast<std::size_t>(kThreads * kCallsEach));
    // No more connections than calls under way at once.
    EXPECT_LE(std::set<std::string>(peers.begin(), peers.end()).size(),
              static_cast<std::size_t>(kThreads));
}

TEST(KeptConnectionsTest, ErrorsReadAsThePlainClientsDo) {
    const HttpClient session = HttpClient(10s).keepingConnections(4);
    const auto refused = session.post("ftp://127.0.0.1/wakeup", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Post \"ftp://127.0.0.1/wakeup\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace orvak::net
