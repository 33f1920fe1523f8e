// A session keeps its connections for later calls; a plain client does not.

#include "net/http_session.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/peer_recorder.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using orvak::testing::PeerRecorder;

// The answers are checked inside the loop and the peers after it, so a failed call is reported as
// such before the connections are compared.
TEST(HttpSessionTest, RepeatedCallsShareOneConnectionAndPlainCallsDoNot) {
    PeerRecorder target;
    HttpSession session(10s, 4);
    for (int i = 0; i < 3; ++i) {
        const auto answer =
            session.post(target.url(), "{}", {{"Content-Type", "application/json"}});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, 200);
    }
    const HttpClient client(10s);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.post(target.url(), "{}"));
    const auto peers = target.peers();
    // One entry per request, not per connection: three session calls and two plain ones give 5.
    // The comparisons below rely on the entries standing in call order.
    ASSERT_EQ(peers.size(), 5u);
    EXPECT_EQ(peers[1], peers[0]);
    EXPECT_EQ(peers[2], peers[0]);
    EXPECT_NE(peers[3], peers[0]);
    EXPECT_NE(peers[4], peers[3]);
}

TEST(HttpSessionTest, AConnectionThePeerClosesIsReplacedByANewOne) {
    PeerRecorder target(true);
    HttpSession session(10s, 4);
    for (const char* body : {"one", "two", "three"}) {
        const auto answer = session.post(target.url(), body);
        // The close by the peer must not reach the caller as an error; the next post has to
        // succeed on a new connection.
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, 200);
    }
    const auto peers = target.peers();
    ASSERT_EQ(peers.size(), 3u);
    // Neighbouring calls are compared, and calls one and three are not, so the test does not
    // demand three distinct peers.
    EXPECT_NE(peers[1], peers[0]);
    EXPECT_NE(peers[2], peers[1]);
}

TEST(HttpSessionTest, ErrorsReadAsThePlainClientsDo) {
    HttpSession session(10s, 4);
    const auto refused = session.post("ftp://127.0.0.1/wakeup", "{}");
    ASSERT_FALSE(refused);
    // The whole text is compared, including the method written as "Post".
    EXPECT_EQ(refused.error().message(),
              "Post \"ftp://127.0.0.1/wakeup\": unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace orvak::net
