// Which rooms, senders and events the sync loop delivers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer_harness.h"

namespace orvak::matrix {
namespace {

using orvak::testing::FakeHomeserver;
using orvak::testing::SyncBatch;

std::unique_ptr<MatrixSyncer> idleSyncer(bool watchAll, const std::vector<std::string>& senders) {
    auto client = std::make_shared<MatrixSyncClient>("http://127.0.0.1:9", "unused");
    return newMatrixSyncer(client, "@bot:fake.test", watchAll, senders, nullptr);
}

TEST(SyncerFilterTest, ShouldProcessFollowsWatchAllAndTheWatchedRooms) {
    auto all = idleSyncer(true, {});
    EXPECT_TRUE(all->shouldProcess("!any:x"));

    auto chosen = idleSyncer(false, {});
    EXPECT_FALSE(chosen->shouldProcess("!a:x"));
    chosen->addRoom("!a:x");
    chosen->addRoom("");
    EXPECT_TRUE(chosen->shouldProcess("!a:x"));
    EXPECT_FALSE(chosen->shouldProcess("!b:x"));
    EXPECT_FALSE(chosen->shouldProcess(""));
}

TEST(SyncerFilterTest, SenderAllowedAcceptsEverybodyUnlessSendersAreListed) {
    struct Case {
        std::vector<std::string> allowed;
        std::string sender;
        bool expected;
    };
    const Case cases[] = {
        {{}, kAlice, true},           {{}, "", true},
        {{kAlice}, kAlice, true},     {{kAlice}, kBob, false},
        {{kAlice, kBob}, kBob, true}, {{kAlice}, "@ALICE:fake.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(idleSyncer(false, c.allowed)->senderAllowed(c.sender), c.expected);
    }
}

TEST(SyncerFilterTest, OnlyNonEmptyTextMessagesFromOthersAreDeliveredInTimelineOrder) {
    FakeHomeserver server;
    server.setInitialSync(SyncBatch("s0").joined(kRoom));
    server.queueSync(
        SyncBatch("s1")
            .message(kRoom, kAlice, "first")
            .message(kRoom, server.userId(), "my own words")
            .message(kRoom, kAlice, "a notice", "m.notice")
            .message(kRoom, kAlice, "waves", "m.emote")
            .message(kRoom, kAlice, "")
            .event(kRoom, {{"type", "m.reaction"},
                           {"sender", kAlice},
                           {"content", {{"msgtype", "m.text"}, {"body", "not a message"}}}})
            .event(kRoom, {{"type", "m.room.message"}, {"sender", kAlice}, {"content", "text"}})
            .event(kRoom, {{"type", "m.room.message"}, {"sender", kAlice}})
            .message(kRoom, kBob, "second")
            .message(kRoom, kAlice, "third"));
    SyncerHarness harness(server, HarnessOptions());
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_EQ(harness.messages(),
              (std::vector<Delivered>{
                  {kRoom, kAlice, "first"}, {kRoom, kBob, "second"}, {kRoom, kAlice, "third"}}));
    EXPECT_EQ(harness.logs(), (std::vector<std::string>{
                                  "matrix sync: running as @bot:fake.test",
                                  kNoSenderWarning,
                                  "matrix sync: initial sync complete, entering loop",
                              }));
}

TEST(SyncerFilterTest, UnlistedSendersAreDroppedWithALogLineButOwnMessagesSilently) {
    FakeHomeserver server;
    server.setInitialSync(SyncBatch("s0").joined(kRoom));
    server.queueSync(SyncBatch("s1")
                         .message(kRoom, kBob, "from bob")
                         .message(kRoom, server.userId(), "from myself")
                         .message(kRoom, kAlice, "from alice"));
    SyncerHarness harness(server, HarnessOptions().withAllowedSenders({kAlice}));
    harness.start();

    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_EQ(harness.messages(), (std::vector<Delivered>{{kRoom, kAlice, "from alice"}}));
    EXPECT_EQ(harness.logs(),
              (std::vector<std::string>{
                  "matrix sync: running as @bot:fake.test",
                  "matrix sync: initial sync complete, entering loop",
                  "matrix sync: dropping message from unlisted sender @bob:fake.test",
              }));
}

TEST(SyncerFilterTest, OnlyWatchedRoomsAreDeliveredUnlessWatchingAll) {
    const std::string joinedBefore = "!before:fake.test";
    const std::string joinedElsewhere = "!elsewhere:fake.test";
    for (bool watchAll : {false, true}) {
        SCOPED_TRACE(watchAll);
        FakeHomeserver server;
        server.setInitialSync(SyncBatch("s0").joined(joinedBefore));
        server.queueSync(SyncBatch("s1")
                             .message(joinedBefore, kAlice, "in a room joined before")
                             .message(joinedElsewhere, kAlice, "in a room joined later"));
        HarnessOptions options;
        options.watchAll = watchAll;
        SyncerHarness harness(server, options);
        harness.start();
        ASSERT_TRUE(server.waitForQueuedSyncsProcessed());

        std::vector<Delivered> expected{{joinedBefore, kAlice, "in a room joined before"}};
        if (watchAll) expected.push_back({joinedElsewhere, kAlice, "in a room joined later"});
        EXPECT_EQ(harness.messages(), expected);
        EXPECT_EQ(harness.logs().size(), 3u) << "dropped rooms are not logged";
    }
}

TEST(SyncerFilterTest, AddRoomWhileRunningStartsDeliveryFromThatRoom) {
    const std::string later = "!later:fake.test";
    FakeHomeserver server;
    server.queueSync(SyncBatch("s1").message(later, kAlice, "before AddRoom"));
    SyncerHarness harness(server, HarnessOptions());
    harness.start();
    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_TRUE(harness.messages().empty());

    harness.syncer().addRoom(later);
    server.queueSync(SyncBatch("s2").message(later, kAlice, "after AddRoom"));
    ASSERT_TRUE(server.waitForQueuedSyncsProcessed());
    EXPECT_EQ(harness.messages(), (std::vector<Delivered>{{later, kAlice, "after AddRoom"}}));
}

}  // namespace
}  // namespace orvak::matrix
