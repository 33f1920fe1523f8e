// The registrations: idempotent changes, the store and expiry.

#include <gtest/gtest.h>

#include "relay/registry.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    RegistryOptions options() {
        RegistryOptions o;
        o.clock = clock_.clock();
        return o;
    }
    // Opens the registry on a store of its own (a restart of the relay).
    std::unique_ptr<Registry> open() {
        store_.reset();
        store_ = test::openStore(test::storeOptions(dir_));
        auto registry = Registry::open(options(), *store_);
        if (!registry) throw std::runtime_error(registry.error().message());
        return std::move(*registry);
    }

    orvak::testing::TempDir dir_;
    std::unique_ptr<Store> store_;
    test::FakeClock clock_;
    const AgentRegistration wildcard_{"dorvel/orvak", 0, "", "http://127.0.0.1:1/wakeup"};
    const AgentRegistration issue_{"dorvel/orvak", 144, "", "http://127.0.0.1:2/wakeup"};
};

TEST_F(RegistryTest, AddingTwiceRefreshesAndRemovingTwiceFindsNothing) {
    auto registry = open();
    EXPECT_EQ(registry->add(wildcard_).value(), Registry::Added::New);
    EXPECT_EQ(registry->add(wildcard_).value(), Registry::Added::Refreshed);
    EXPECT_EQ(registry->add(issue_).value(), Registry::Added::New);
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{wildcard_, issue_}));
    EXPECT_TRUE(registry->remove(wildcard_).value());
    EXPECT_FALSE(registry->remove(wildcard_).value());
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_}));
}

TEST_F(RegistryTest, RegistrationsSurviveARestart) {
    {
        auto registry = open();
        ASSERT_TRUE(registry->add(wildcard_));
        ASSERT_TRUE(registry->add(issue_));
        ASSERT_TRUE(
            registry->add(AgentRegistration{"dorvel/orvak", 0, "main", "http://127.0.0.1:3/w"}));
        ASSERT_TRUE(
            registry->remove(AgentRegistration{"dorvel/orvak", 0, "main", "http://127.0.0.1:3/w"}));
    }
    auto reopened = open();
    EXPECT_EQ(reopened->list(), (std::vector<AgentRegistration>{wildcard_, issue_}));
}

TEST_F(RegistryTest, RegistrationsExpire25HoursAfterTheirLastPost) {
    auto registry = open();
    ASSERT_TRUE(registry->add(wildcard_));
    ASSERT_TRUE(registry->add(issue_));
    clock_.advance(std::chrono::hours(12));
    ASSERT_TRUE(registry->add(issue_));  // the listener's refresh
    clock_.advance(std::chrono::hours(13));
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_}));
    registry.reset();
    registry = open();
    EXPECT_EQ(registry->list(), (std::vector<AgentRegistration>{issue_})) << "the expiry was saved";
    clock_.advance(std::chrono::hours(12));
    EXPECT_TRUE(registry->list().empty());
}

TEST_F(RegistryTest, ExpiredEntriesOfTheStateFileAreDroppedOnStart) {
    {
        auto registry = open();
        ASSERT_TRUE(registry->add(wildcard_));
        ASSERT_TRUE(registry->add(issue_));
    }
    clock_.advance(std::chrono::hours(26));
    EXPECT_TRUE(open()->list().empty());
    EXPECT_TRUE(store_->registrations().value().empty());
}

TEST_F(RegistryTest, TargetsAreTheDistinctUrlsOfMatchingRegistrations) {
    auto registry = open();
    ASSERT_TRUE(registry->add(wildcard_));
    ASSERT_TRUE(registry->add(issue_));
    ASSERT_TRUE(registry->add(AgentRegistration{"dorvel/orvak", 144, "", wildcard_.URL}));
    ASSERT_TRUE(registry->add(AgentRegistration{"dorvel/other", 0, "", "http://127.0.0.1:4/w"}));
    events::WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = "dorvel/orvak";
    event.Issue = 144;
    EXPECT_EQ(registry->targetsFor(event), (std::vector<std::string>{wildcard_.URL, issue_.URL}));
    event.Issue = 7;
    EXPECT_EQ(registry->targetsFor(event), (std::vector<std::string>{wildcard_.URL}));
}

TEST_F(RegistryTest, RefusesRegistrationsBeyondItsLimit) {
    auto o = options();
    o.maxRegistrations = 1;
    store_ = test::openStore(test::storeOptions(dir_));
    Registry registry(o, *store_);
    EXPECT_EQ(registry.add(wildcard_).value(), Registry::Added::New);
    EXPECT_EQ(registry.add(issue_).value(), Registry::Added::Full);
    EXPECT_EQ(registry.add(wildcard_).value(), Registry::Added::Refreshed);
}

}  // namespace
}  // namespace orvak::relay
