// The relay registration state the status page shows, as the minute refreshes report it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/status_report.h"

namespace orvak::dispatcher {
namespace {

// Feeds a RelayStatus the events of successive refreshes and reads back state, time and error. A
// refresh that confirms a good state leaves its text and time alone, whereas one after a failure
// sets both and clears the error. The callback given at construction counts the changes.
TEST(RelayStatus, ShowsAFailureARecoveryAndALostRegistrationUntilSomethingChanges) {
    int changes = 0;
    RelayStatus status([&changes] { ++changes; });
    EXPECT_EQ(status.read().State, "not registered");
    const Time start = fromUnix(1000, 0);
    const Time later = fromUnix(1060, 0);
    const Time last = fromUnix(1120, 0);

    status.registered(start);
    status.refreshed(later);  // like the one before: the state keeps its time
    EXPECT_EQ(status.read().State, "registered");
    EXPECT_EQ(status.read().Since, start);

    status.failed(later, "relay returned HTTP 503: busy");
    EXPECT_EQ(status.read().State, "refresh failed");
    EXPECT_EQ(status.read().Error, "relay returned HTTP 503: busy");
    status.refreshed(last);
    EXPECT_EQ(status.read().State, "registered");
    EXPECT_EQ(status.read().Since, last);
    EXPECT_TRUE(status.read().Error.empty());

    status.registeredAgain(last);
    EXPECT_EQ(status.read().State, "was gone; registered again");
    status.refreshed(fromUnix(1180, 0));
    EXPECT_EQ(status.read().State, "was gone; registered again") << "shown until the next change";
    EXPECT_EQ(status.read().Since, last);
    // Counted are the registration, the failure, the recovery and the new registration. The two
    // refreshes that altered nothing did not call back.
    EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace orvak::dispatcher
