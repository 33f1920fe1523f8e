// The durable store: what survives a restart, the schema version, the import of the JSON state
// file of earlier versions, and one owner at a time.

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay/store.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

using test::openStore;

// Fixed times given in whole seconds keep the tests independent of the wall clock, and can be
// compared exactly with what the store reads back.
TimePoint at(int64_t seconds) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

// Runs constant SQL on the database file with a connection of its own.
void execOn(const std::string& path, const char* sql) {
    // sqlite3_open creates a missing file but not a missing directory. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Each test gets a directory of its own. options_ is built from dir_, and members are initialised
// in the order of their declaration, so dir_ has to stay first.
class StoreTest : public ::testing::Test {
protected:
    orvak::testing::TempDir dir_;
    const StoreOptions options_ = test::storeOptions(dir_);
    const AgentRegistration wildcard_{"dorvel/orvak", 0, "", "http://127.0.0.1:1/wakeup"};
    const AgentRegistration branch_{"dorvel/orvak", 0, "main", "http://127.0.0.1:2/wakeup"};
    // An owner that is set, as opposed to std::nullopt, which stands for a registration that
    // nobody has claimed yet.
    const std::optional<RegistrationOwner> dispatcher_ = RegistrationOwner{""};
    const std::optional<RegistrationOwner> slot1_ = RegistrationOwner{"orvak-slot-1"};
};

TEST_F(StoreTest, PendingDeliveriesAndRegistrationsSurviveARestart) {
    {
        auto store = openStore(options_);
        // Saved without an owner at 100. The refresh at 300 names one, so after the restart both
        // the later time and the owner have to be there.
        ASSERT_TRUE(store->saveRegistration(wildcard_, std::nullopt, at(100)));
        ASSERT_TRUE(store->saveRegistration(branch_, slot1_, at(200)));
        // A refresh keeps the order; it claims a registration that had no owner.
        ASSERT_TRUE(store->saveRegistration(wildcard_, dispatcher_, at(300)));
        ASSERT_TRUE(store->deleteRegistrations({branch_}));
        auto first = store->addEvent("d-1", "o/r#1", "one", at(10), {"http://a/w", "http://b/w"});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->deliveryIds.size(), 2u);
        auto second = store->addEvent("d-2", "o/r#2", "two", at(20), {"http://a/w"});
        ASSERT_TRUE(second);
        store->removeDeliveries({first->deliveryIds[0]}, {});
        store->removeDeliveries({second->deliveryIds[0]}, {second->eventId});
    }  // closing commits what was queued
    struct stat info {};
    ASSERT_EQ(::stat(options_.path.c_str(), &info), 0);
    // The file holds webhook bodies, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The block above has destroyed the first store by now; the database admits one owner at a
    // time.
    auto store = openStore(options_);
    const auto registrations = store->registrations().value();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].registration, wildcard_);
    EXPECT_EQ(registrations[0].lastSeen, at(300));
    EXPECT_EQ(registrations[0].owner, dispatcher_);
    const auto pending = store->deliveries().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].target, "http://b/w");
    EXPECT_EQ(pending[0].webhook, "d-1");
    EXPECT_EQ(pending[0].lane, "o/r#1");
    EXPECT_EQ(*pending[0].body, "one");
    EXPECT_EQ(pending[0].received, at(10));
}

TEST_F(StoreTest, WritesArrivingTogetherShareACommit) {
    auto store = openStore(options_);
    // The counter is read as a baseline, because opening the store may have committed already.
    const uint64_t before = store->commits();
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value: the loop changes it while the threads run.
        writers.emplace_back([&, i] {
            for (int j = 0; j < 25; ++j) {
                EXPECT_TRUE(store->addEvent(fmt::format("d-{}-{}", i, j), "lane", "body", at(1),
                                            {"http://a/w"}));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // 8 writers with 25 events each, one target per event, make 200 deliveries.
    EXPECT_EQ(store->deliveries().value().size(), 200u);
    // One commit per write would make 200. Any lower number means that at least one commit carried
    // several writes, and the test asks no more, since the grouping depends on timing.
    EXPECT_LT(store->commits() - before, 200u);
}

TEST_F(StoreTest, RemovalsShareTheNextCommitOrGoOnTheirOwnSoonAfter) {
    auto store = openStore(options_);
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto added = store->addEvent(fmt::format("d-{}", i), "lane", "body", at(1), {"http://a/w"});
        ASSERT_TRUE(added);
        ids.push_back(added->deliveryIds.at(0));
    }
    // Read after the three additions, so that the difference below counts the removals alone.
    const uint64_t before = store->commits();
    // removeDeliveries only queues its work. Three calls followed by one sync have to raise the
    // counter by 1, not by 3.
    for (const int64_t id : ids) store->removeDeliveries({id}, {});
    ASSERT_TRUE(store->sync());
    EXPECT_EQ(store->commits() - before, 1u) << "the removals went with the sync's commit";
    EXPECT_TRUE(store->deliveries().value().empty());

    auto last = store->addEvent("d-last", "lane", "body", at(1), {"http://a/w"});
    ASSERT_TRUE(last);
    // Taken before the removal is queued; otherwise a quick background commit could already be
    // counted in and the wait below would never end well.
    const uint64_t alone = store->commits();
    store->removeDeliveries(last->deliveryIds, {last->eventId});
    ASSERT_TRUE(test::eventually([&] { return store->commits() > alone; }))
        << "removals alone are committed after a short wait";
    // The store has to be closed before the next line opens the same database again.
    store.reset();
    EXPECT_TRUE(openStore(options_)->deliveries().value().empty());
}

TEST_F(StoreTest, TheSchemaIsVersioned) {
    // Opening creates the database with its schema, and the reset closes it, so the plain
    // connection below can read it.
    openStore(options_).reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(options_.path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), kStoreSchemaVersion);
    // The statement goes before the connection: sqlite3_close refuses to close while a statement
    // is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // One above the version this relay knows. The store must refuse such a file instead of working
    // on a layout it cannot read.
    execOn(options_.path, "PRAGMA user_version = 4");
    auto newer = Store::open(options_);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().message(), "opening database " + options_.path +
                                           ": schema version 4 is newer than this relay's (3)");
}

TEST_F(StoreTest, AStoreOfSchemaVersionOneIsUpgradedWithItsPendingDeliveries) {
    // Writing any file makes the state directory, which SQLite would not create when execOn opens
    // the database there.
    dir_.writeFile("state/.keep", "");
    execOn(options_.path, test::version1Store("http://a/w").c_str());
    // Capturing starts before the store is opened, because the upgrade is logged during the
    // opening.
    LogCapture log;
    {
        auto store = openStore(options_);
        const auto registrations = store->registrations().value();
        ASSERT_EQ(registrations.size(), 1u);
        EXPECT_EQ(registrations[0].owner, std::nullopt) << "unclaimed until refreshed";
        const auto pending = store->deliveries().value();
        struct Expected {
            const char* target;
            const char* webhook;
            const char* lane;
            const char* body;
            int64_t received;
        };
        const Expected expected[] = {{"http://b/w", "d-1", "o/r#1", "one", 10},
                                     {"http://a/w", "d-2", "o/r#2", "two", 20},
                                     {"http://c/w", "d-2", "o/r#2", "two", 20}};
        // An ASSERT, since the loop below indexes expected by the position in pending.
        ASSERT_EQ(pending.size(), std::size(expected));
        for (std::size_t i = 0; i < pending.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pending[i].target, expected[i].target);
            EXPECT_EQ(pending[i].webhook, expected[i].webhook);
            EXPECT_EQ(pending[i].lane, expected[i].lane);
            EXPECT_EQ(*pending[i].body, expected[i].body);
            EXPECT_EQ(pending[i].received, at(expected[i].received));
        }
        EXPECT_LT(pending[0].id, pending[1].id);
        EXPECT_LT(pending[1].id, pending[2].id);
        store->removeDeliveries({pending[0].id}, {pending[0].eventId});
        store->removeDeliveries({pending[1].id}, {});
    }
    EXPECT_NE(log.text().find("relay: upgraded database " + options_.path + " to schema version 3"),
              std::string::npos)
        << log.text();
    // The second opening finds an upgraded file. Removals made on upgraded rows must have been
    // kept, which leaves one of the three deliveries.
    auto store = openStore(options_);
    const auto pending = store->deliveries().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].target, "http://c/w");
    EXPECT_EQ(pending[0].webhook, "d-2");
    store->removeDeliveries({pending[0].id}, {pending[0].eventId});
    store.reset();
    EXPECT_TRUE(openStore(options_)->deliveries().value().empty());
}

TEST_F(StoreTest, AStoreOfSchemaVersionTwoKeepsItsRegistrationsUnclaimedAndItsDeliveries) {
    dir_.writeFile("state/.keep", "");
    // The registrations table has no owner column here, so the upgraded row must read as
    // unclaimed. The delivered table is empty, so the one target of the event is still pending.
    execOn(options_.path, R"sql(
CREATE TABLE registrations(
  id INTEGER PRIMARY KEY, repo TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
  url TEXT NOT NULL, last_seen INTEGER NOT NULL, UNIQUE(repo, issue, branch, url));
CREATE TABLE events(
  id INTEGER PRIMARY KEY, webhook TEXT NOT NULL, lane TEXT NOT NULL, body BLOB NOT NULL,
  received_ms INTEGER NOT NULL, targets TEXT NOT NULL);
CREATE TABLE delivered(event INTEGER PRIMARY KEY REFERENCES events(id), targets BLOB NOT NULL);
INSERT INTO registrations VALUES(1, 'dorvel/orvak', 0, 'main', 'http://127.0.0.1:2/wakeup', 100);
INSERT INTO events VALUES(1, 'd-1', 'o/r#1', 'one', 10000, 'http://a/w');
PRAGMA user_version = 2;
)sql");
    LogCapture log;
    auto store = openStore(options_);
    const auto registrations = store->registrations().value();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].registration, branch_);
    EXPECT_EQ(registrations[0].owner, std::nullopt);
    const auto pending = store->deliveries().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].target, "http://a/w");
    EXPECT_EQ(*pending[0].body, "one");
    EXPECT_NE(log.text().find("to schema version 3"), std::string::npos) << log.text();
}

TEST_F(StoreTest, AWebhookIsRememberedByItsDigestForTheWindowAndWithinTheBound) {
    StoreOptions options = options_;
    // Both limits are tested at once: a digest is dropped when it is older than seven days, or
    // when more than 3 are held.
    options.digestWindow = std::chrono::hours(24 * 7);
    options.maxDigests = 3;
    {
        auto store = openStore(options);
        const auto first = store->addEvent("d-1", "lane", "one", at(1000), {"http://a/w"}, "D1");
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->duplicate);
        // The webhook id differs but the digest is the same. The digest alone decides, so this is
        // a duplicate and yields no delivery ids.
        const auto again = store->addEvent("d-9", "lane", "one", at(2000), {"http://a/w"}, "D1");
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->duplicate);
        EXPECT_TRUE(again->deliveryIds.empty());
    }
    auto store = openStore(options);
    EXPECT_EQ(store->deliveries().value().size(), 1u) << "the repeat stored nothing";
    // The body differs as well this time, and the digest D1 still makes it a repeat.
    EXPECT_TRUE(store->addEvent("d-2", "lane", "x", at(3000), {"http://a/w"}, "D1")->duplicate)
        << "remembered across a restart";
    // Seven days later it is forgotten...
    const int64_t week = 7 * 24 * 3600;
    // D2 has not been seen before, so it is stored at 605801 and becomes the oldest digest once D1
    // has expired.
    EXPECT_FALSE(
        store->addEvent("d-3", "lane", "x", at(1000 + week + 1), {"http://a/w"}, "D2")->duplicate);
    // D1 was stored at 1000, and 605802 is more than 604800 seconds later. The repeats at 2000 and
    // 3000 did not extend its life: counted from 3000 it would still be within the window.
    EXPECT_FALSE(
        store->addEvent("d-4", "lane", "x", at(1000 + week + 2), {"http://a/w"}, "D1")->duplicate);
    // ...and past the bound the oldest goes first.
    for (const char* digest : {"D3", "D4"}) {
        // The digests now arrived in the order D2, D1, D3, D4. With a bound of 3, D4 pushes out
        // D2.
        EXPECT_FALSE(store->addEvent("d", "lane", "x", at(1000 + week + 3), {"http://a/w"}, digest)
                         ->duplicate);
    }
    // Only three seconds have passed since D2 was stored, so it is the bound, not the window, that
    // made it new again.
    EXPECT_FALSE(
        store->addEvent("d", "lane", "x", at(1000 + week + 4), {"http://a/w"}, "D2")->duplicate);
    // D4 is among the newest three and is still known, so the bound drops the oldest and not
    // everything.
    EXPECT_TRUE(
        store->addEvent("d", "lane", "x", at(1000 + week + 4), {"http://a/w"}, "D4")->duplicate);
}

TEST_F(StoreTest, DeliveriesDoneInPartAreRememberedPerTarget) {
    {
        auto store = openStore(options_);
        auto added = store->addEvent("d-1", "lane", "body", at(1),
                                     {"http://a/w", "http://b/w", "http://c/w", "http://d/w"});
        ASSERT_TRUE(added);
        // Removed out of order and in two commits: the third target before the sync, the first
        // after it. The second commit has to add to what the first one recorded, not replace it.
        store->removeDeliveries({added->deliveryIds[2]}, {});
        ASSERT_TRUE(store->sync());
        store->removeDeliveries({added->deliveryIds[0]}, {});
        // An event without targets is refused, and so is a target with a newline in it. The two
        // pending deliveries found below show that neither call stored anything.
        EXPECT_FALSE(store->addEvent("d-2", "lane", "body", at(1), {}));
        EXPECT_FALSE(store->addEvent("d-2", "lane", "body", at(1), {"http://a/w\nhttp://e/w"}));
    }
    auto store = openStore(options_);
    const auto pending = store->deliveries().value();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].target, "http://b/w");
    EXPECT_EQ(pending[1].target, "http://d/w");
}

TEST_F(StoreTest, TheJsonStateFileIsImportedOnceAndKept) {
    LogCapture log;
    const std::string state = R"({"registrations":[
        {"repo":"dorvel/orvak","url":"http://127.0.0.1:1/wakeup","last_seen":"2026-01-02T03:04:05Z"},
        {"repo":"dorvel/orvak","branch":"main","url":"http://127.0.0.1:2/wakeup","last_seen":"2026-01-02T03:04:06Z"}]})";
    dir_.writeFile("state/relay-state.json", state);
    {
        auto store = openStore(options_);
        const auto registrations = store->registrations().value();
        ASSERT_EQ(registrations.size(), 2u);
        EXPECT_EQ(registrations[0].registration, wildcard_);
        EXPECT_EQ(registrations[1].registration, branch_);
        // 1767323045 is 2026-01-02T03:04:05Z in seconds since 1970.
        EXPECT_EQ(registrations[0].lastSeen, at(1767323045));
        // Deleting one of the two makes a second import visible: it would bring the count back to
        // 2.
        ASSERT_TRUE(store->deleteRegistrations({wildcard_}));
    }
    // The imported file is kept byte for byte under a new name.
    EXPECT_EQ(dir_.readFile("state/relay-state.json.imported"), state);
    EXPECT_NE(log.text().find("relay: imported 2 registration(s) from " + options_.legacyStateFile),
              std::string::npos)
        << log.text();
    // A state file written again later (an older relay run once more) is not imported again.
    dir_.writeFile("state/relay-state.json", state);
    // Only the registration for main is there, so the deleted one did not come back from the file.
    EXPECT_EQ(openStore(options_)->registrations().value().size(), 1u);
}

TEST_F(StoreTest, ADamagedJsonStateFileStopsTheStartAndIsKept) {
    // The text ends inside the array. Starting with an empty store instead would silently lose the
    // registrations.
    dir_.writeFile("state/relay-state.json", "{\"registrations\": [");
    auto store = Store::open(options_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(),
              "reading state file " + options_.legacyStateFile + ": unexpected end of JSON input");
    // The file keeps its own name, without the .imported suffix, so it can be repaired and
    // imported at the next start.
    EXPECT_EQ(dir_.readFile("state/relay-state.json"), "{\"registrations\": [");
}

TEST_F(StoreTest, OneRelayOwnsTheDatabase) {
    // first must stay alive during the second opening, as its hold on the database is what is
    // tested.
    auto first = openStore(options_);
    auto second = Store::open(options_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("database is locked"), std::string::npos)
        << second.error().message();
}

}  // namespace
}  // namespace orvak::relay
