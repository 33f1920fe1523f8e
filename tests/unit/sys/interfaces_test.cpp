#include "sys/interfaces.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace orvak::sys {
namespace {

TEST(ListNetworkInterfaces, ReportsTheLoopbackInterfaceOnce) {
    auto interfaces = listNetworkInterfaces();
    ASSERT_TRUE(interfaces) << interfaces.error().message();
    ASSERT_FALSE(interfaces->empty());

    std::set<std::string> names;
    for (const auto& interface : *interfaces) {
        EXPECT_TRUE(names.insert(interface.name).second) << "listed twice: " << interface.name;
    }
    // The loopback device is called lo on Linux and lo0 on macOS and the BSDs.
    const auto loopback =
        std::find_if(interfaces->begin(), interfaces->end(),
                     [](const NetworkInterface& i) { return i.name == "lo" || i.name == "lo0"; });
    ASSERT_NE(loopback, interfaces->end());
    EXPECT_TRUE(loopback->up);
    EXPECT_TRUE(loopback->loopback);
    EXPECT_NE(
        std::find(loopback->ipv4Addresses.begin(), loopback->ipv4Addresses.end(), "127.0.0.1"),
        loopback->ipv4Addresses.end());
    for (const auto& interface : *interfaces) {
        for (const auto& address : interface.ipv6Addresses) {
            EXPECT_NE(address.find(':'), std::string::npos) << address;
        }
    }
}

}  // namespace
}  // namespace orvak::sys
