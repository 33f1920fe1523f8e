/*
 * Covers the choice of the address that other machines should use. firstLanAddress works on a list
 * passed in, so made-up interfaces test it fully. lanIP also honours ORVAK_ADVERTISE_ADDR, and
 * without it the outcome depends on the machine running the test.
 */
#include "shell/lan_address.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace orvak::shell {
namespace {

using sys::NetworkInterface;

// The IPv6 list defaults to empty, which keeps the rows with only IPv4 addresses short.
NetworkInterface iface(std::string name, bool up, bool loopback, std::vector<std::string> v4,
                       std::vector<std::string> v6 = {}) {
    return NetworkInterface{std::move(name), up, loopback, std::move(v4), std::move(v6)};
}

struct LanCase {
    std::string label;
    std::vector<NetworkInterface> interfaces;
    // nullopt when no address qualifies.
    std::optional<std::string> address;
};

class FirstLanAddressTest : public ::testing::TestWithParam<LanCase> {};

TEST_P(FirstLanAddressTest, PicksTheFirstQualifyingAddress) {
    EXPECT_EQ(firstLanAddress(GetParam().interfaces), GetParam().address) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstLanAddressTest,
    ::testing::Values(
        LanCase{"platform order wins",
                {iface("lo", true, true, {"127.0.0.1"}), iface("tun0", true, false, {"10.8.0.2"}),
                 iface("eth0", true, false, {"192.168.1.20"})},
                "10.8.0.2"},
        LanCase{"interface down",
                {iface("eth0", false, false, {"192.168.1.20"}),
                 iface("eth1", true, false, {"10.0.0.5"})},
                "10.0.0.5"},
        LanCase{"loopback interface", {iface("lo0", true, true, {"10.1.1.1"})}, std::nullopt},
        LanCase{"loopback address skipped",
                {iface("eth0", true, false, {"127.0.0.2", "172.16.0.9"})},
                "172.16.0.9"},
        LanCase{
            "link-local qualifies", {iface("en0", true, false, {"169.254.3.4"})}, "169.254.3.4"},
        LanCase{"only IPv6",
                {iface("eth0", true, false, {}, {"fe80::1%eth0", "2001:db8::5"})},
                std::nullopt},
        LanCase{"IPv4-mapped",
                {iface("eth0", true, false, {}, {"2001:db8::5", "::ffff:10.2.3.4"})},
                "10.2.3.4"},
        LanCase{"mapped loopback",
                {iface("eth0", true, false, {}, {"::ffff:127.0.0.1"})},
                std::nullopt},
        LanCase{"nothing", {}, std::nullopt}));

// The configured address is returned as given; the loopback rule does not apply to it.
TEST(LanIPTest, TheAdvertisedAddressComesFirst) {
    testing::ScopedEnv env("ORVAK_ADVERTISE_ADDR", "127.0.0.1");
    EXPECT_EQ(lanIP().value_or("?"), "127.0.0.1");
}

// Both outcomes are accepted, since the machine may have no network. An empty string as the answer
// would mean that the variable was taken literally.
TEST(LanIPTest, AnEmptyAdvertisedAddressCountsAsUnset) {
    testing::ScopedEnv env("ORVAK_ADVERTISE_ADDR", "");
    const auto address = lanIP();
    if (address) {
        EXPECT_NE(*address, "");
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_NE(address->rfind("127.", 0), 0u) << *address;
    } else {
        EXPECT_EQ(address.error().message(), "no non-loopback IPv4 address found");
    }
}

}  // namespace
}  // namespace orvak::shell
