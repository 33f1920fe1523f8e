// The registrations: idempotent changes, the store and expiry.

#include <gtest/gtest.h>

#include "relay/registry.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

// These tests exercise the registry directly, without HTTP or signatures, on a store in a
// temporary directory and with a clock that moves only when a test advances it. Calling open()
// closes the store and opens it again on the same files, which stands in for a restart, so
// whatever is still there afterwards was saved. The tests cover repeated adds and removes, expiry,
// the choice of delivery targets, the limit on registrations and the ownership of URLs. Owners are
// passed in as given, because checking keys is not the registry's work.
class RegistryTest : public ::testing::Test {
protected:
    RegistryOptions options() {
        RegistryOptions o;
        o.clock = clock_.clock();
        return o;
    }
    // Opens the registry on a store of its own (a restart of the relay).
    std::unique_ptr<Registry> open() {
        // The old store has to be closed before the next one opens the same files; the assignment
        // alone would open the new one first. A registry from an earlier call was opened on the
        // store closed here and must not be used afterwards.
        store_.reset();
        store_ = test::openStore(test::storeOptions(dir_));
        auto registry = Registry::open(options(), *store_);
        // A helper that returns a value cannot use ASSERT, so it throws, which gtest reports as a
        // failure of the running test.
        if (!registry) throw std::runtime_error(registry.error().message());
        return std::move(*registry);
    }

    // Declared before store_, so the store is closed before its directory is removed.
    orvak::testing::TempDir dir_;
    std::unique_ptr<Store> store_;
    test::FakeClock clock_;
    // The two differ in issue and in URL, so each can have its own owner and both count as
    // delivery targets.
    const AgentRegistration wildcard_{"dorvel/orvak", 0, "", "http://127.0.0.1:1/wakeup"};
    const AgentRegistration issue_{"dorvel/orvak", 144, "", "http://127.0.0.1:2/wakeup"};
    const RegistrationOwner owner_{"orvak-slot-1"};
};

TEST_F(RegistryTest, AddingTwiceRefreshesAndRemovingTwiceFindsNothing) {
    auto registry = open();
    EXPECT_EQ(registry->add(wildcard_, owner_).value(), Registry::Added::New);
    EXPECT_EQ(registry->add(wildcard_, owner_).value(), Registry::Added::Refreshed);
    EXPECT_EQ(registry->add(issue_, owner_).value(), Registry::Added::New);
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{wildcard_, issue_}));
    EXPECT_EQ(registry->remove(wildcard_, owner_).value(), Registry::Removed::Removed);
    // Removing what is not there is an ordinary result and not an error, so a repeated
    // deregistration does no harm.
    EXPECT_EQ(registry->remove(wildcard_, owner_).value(), Registry::Removed::NotThere);
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_}));
}

TEST_F(RegistryTest, RegistrationsSurviveARestart) {
    {
        auto registry = open();
        ASSERT_TRUE(registry->add(wildcard_, owner_));
        ASSERT_TRUE(registry->add(issue_, owner_));
        // Added and removed again, so that the restart also shows that removals are saved;
        // otherwise this entry would come back.
        ASSERT_TRUE(registry->add(
            AgentRegistration{"dorvel/orvak", 0, "main", "http://127.0.0.1:3/w"}, owner_));
        ASSERT_TRUE(registry->remove(
            AgentRegistration{"dorvel/orvak", 0, "main", "http://127.0.0.1:3/w"}, owner_));
    }
    auto reopened = open();
    EXPECT_EQ(reopened->list(), (std::vector<AgentRegistration>{wildcard_, issue_}));
}

// The age is counted from the last add, not the first. At hour 25 the wildcard is 25 hours old and
// gone, while the issue registration, renewed at hour 12, is 13 hours old. At hour 37 that one
// reaches 25 hours too, so an age of exactly 25 hours already counts as expired.
TEST_F(RegistryTest, RegistrationsExpire25HoursAfterTheirLastPost) {
    auto registry = open();
    ASSERT_TRUE(registry->add(wildcard_, owner_));
    ASSERT_TRUE(registry->add(issue_, owner_));
    clock_.advance(std::chrono::hours(12));
    ASSERT_TRUE(registry->add(issue_, owner_));  // the listener's refresh
    clock_.advance(std::chrono::hours(13));
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_}));
    // Drops the registry before open() replaces the store it was built on.
    registry.reset();
    registry = open();
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_})) << "the expiry was saved";
    clock_.advance(std::chrono::hours(12));
    EXPECT_TRUE(registry->list().empty());
}

TEST_F(RegistryTest, ExpiredEntriesOfTheStateFileAreDroppedOnStart) {
    {
        auto registry = open();
        ASSERT_TRUE(registry->add(wildcard_, owner_));
        ASSERT_TRUE(registry->add(issue_, owner_));
    }
    clock_.advance(std::chrono::hours(26));
    EXPECT_TRUE(open()->list().empty());
    // Asks the store and not the registry, so expired entries must really be deleted on opening
    // and not merely left out of the list.
    EXPECT_TRUE(store_->registrations().value().empty());
}

TEST_F(RegistryTest, TargetsAreTheDistinctUrlsOfMatchingRegistrations) {
    auto registry = open();
    ASSERT_TRUE(registry->add(wildcard_, owner_));
    ASSERT_TRUE(registry->add(issue_, owner_));
    // A second registration for the wildcard's URL. The event on issue 144 matches three
    // registrations but has two distinct URLs, so each listener gets it once.
    ASSERT_TRUE(registry->add(AgentRegistration{"dorvel/orvak", 144, "", wildcard_.URL}, owner_));
    ASSERT_TRUE(
        registry->add(AgentRegistration{"dorvel/other", 0, "", "http://127.0.0.1:4/w"}, owner_));
    events::WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = "dorvel/orvak";
    event.Issue = 144;
    EXPECT_EQ(registry->targetsFor(event), (std::vector<std::string>{wildcard_.URL, issue_.URL}));
    // With issue 7 only the wildcard still matches.
    event.Issue = 7;
    EXPECT_EQ(registry->targetsFor(event), (std::vector<std::string>{wildcard_.URL}));
}

TEST_F(RegistryTest, RefusesRegistrationsBeyondItsLimit) {
    auto o = options();
    o.maxRegistrations = 1;
    store_ = test::openStore(test::storeOptions(dir_));
    // Built directly instead of through open(), which would use the default limit.
    Registry registry(o, *store_);
    EXPECT_EQ(registry.add(wildcard_, owner_).value(), Registry::Added::New);
    EXPECT_EQ(registry.add(issue_, owner_).value(), Registry::Added::Full);
    // A refresh takes no new place, so it still works when the registry is full; otherwise
    // listeners already registered would expire.
    EXPECT_EQ(registry.add(wildcard_, owner_).value(), Registry::Added::Refreshed);
}

}  // namespace
}  // namespace orvak::relay

namespace orvak::relay {
namespace {

// Ownership goes by URL and not by single registration: as long as one registration for a URL
// exists, nobody but its owner can add or remove one there.
TEST_F(RegistryTest, AUrlBelongsToTheOwnerWhoRegisteredItUntilItIsGone) {
    const RegistrationOwner other{"orvak-slot-2"};
    const RegistrationOwner dispatcher{""};
    auto registry = open();
    ASSERT_EQ(registry->add(wildcard_, dispatcher).value(), Registry::Added::New);
    ASSERT_EQ(registry->add(issue_, owner_).value(), Registry::Added::New);
    // Another owner can neither take the URL with a registration of its own nor remove one.
    const AgentRegistration sameUrl{"dorvel/orvak", 7, "", issue_.URL};
    // Issue 7 is not registered yet, but its URL already belongs to owner_, and that is enough to
    // refuse it.
    EXPECT_EQ(registry->add(sameUrl, other).value(), Registry::Added::OtherOwner);
    EXPECT_EQ(registry->add(issue_, other).value(), Registry::Added::OtherOwner);
    EXPECT_EQ(registry->remove(issue_, other).value(), Registry::Removed::OtherOwner);
    EXPECT_EQ(registry->remove(wildcard_, owner_).value(), Registry::Removed::OtherOwner);
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{wildcard_, issue_}));
    EXPECT_EQ(registry->ownerOf(issue_.URL), owner_);
    EXPECT_EQ(registry->ownerOf(wildcard_.URL), dispatcher);
    // An unknown URL gives nullopt, which is distinct from the dispatcher's empty name above.
    EXPECT_EQ(registry->ownerOf("http://127.0.0.1:9/wakeup"), std::nullopt);

    registry = open();  // owners survive a restart
    EXPECT_EQ(registry->ownerOf(issue_.URL), owner_);
    EXPECT_EQ(registry->add(sameUrl, other).value(), Registry::Added::OtherOwner);
    // This was the only registration for the URL, so removing it frees the URL, and the add
    // refused a moment ago now succeeds for the other owner.
    ASSERT_EQ(registry->remove(issue_, owner_).value(), Registry::Removed::Removed);
    EXPECT_EQ(registry->add(sameUrl, other).value(), Registry::Added::New);
    EXPECT_EQ(registry->ownerOf(issue_.URL), other);
}

TEST_F(RegistryTest, ARegistrationKeptFromBeforeOwnersIsClaimedByItsFirstRefresh) {
    store_ = test::openStore(test::storeOptions(dir_));
    // Written straight to the store, since add() always takes an owner. clock_.clock() gives the
    // clock function and the second pair of parentheses reads it, so the entry is dated in the
    // same fake time that decides expiry.
    ASSERT_TRUE(store_->saveRegistration(issue_, std::nullopt, clock_.clock()()));
    auto reopened = open();
    EXPECT_EQ(reopened->list(), (std::vector<AgentRegistration>{issue_}));
    EXPECT_EQ(reopened->ownerOf(issue_.URL), std::nullopt) << "nobody's key signs for it yet";
    EXPECT_EQ(reopened->add(issue_, owner_).value(), Registry::Added::Refreshed);
    EXPECT_EQ(reopened->ownerOf(issue_.URL), owner_);
    // Opened once more to show that the claim was written to the store and not just remembered.
    EXPECT_EQ(open()->ownerOf(issue_.URL), owner_);
}

}  // namespace
}  // namespace orvak::relay
