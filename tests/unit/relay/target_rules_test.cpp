// Which destinations a registration may name: addresses of link-local, unspecified and multicast
// ranges are refused in every way they can be written, unless the operator allows their range.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/registration.h"
#include "relay/target_rules.h"

namespace orvak::relay {
namespace {

TEST(TargetRules, RefusesLinkLocalUnspecifiedAndMulticastHostsHoweverWritten) {
    struct Case {
        const char* url;
        const char* refusal;  // "" when allowed
    };
    // Rules without allowed ranges, so just the built-in refusals apply.
    const TargetRules rules;
    for (const auto& c : std::vector<Case>{
             {"http://169.254.169.254/latest/meta-data", "a link-local address"},
             {"http://[fe80::1]:18081/wakeup", "a link-local address"},
             {"http://[::ffff:169.254.169.254]/wakeup", "a link-local address"},
             {"http://0:22/", "an unspecified address"},
             {"http://0.0.0.0:18081/wakeup", "an unspecified address"},
             {"http://[::]:18081/wakeup", "an unspecified address"},
             {"http://[::ffff:0.0.0.0]:18081/wakeup", "an unspecified address"},
             {"http://0x0:18081/wakeup", "an unspecified address"},
             {"http://224.0.0.1:9/wakeup", "a multicast address"},
             {"http://[ff02::1]:9/wakeup", "a multicast address"},
             {"http://255.255.255.255:9/wakeup", "a broadcast address"},
             // What listeners register: loopback, the LAN, host names.
             {"http://127.0.0.1:18081/wakeup", ""},
             {"http://[::1]:20001/wakeup", ""},
             {"http://[::ffff:127.0.0.1]:18081/wakeup", ""},
             {"http://192.168.1.20:20001/wakeup", ""},
             {"http://10.0.0.7:20001/wakeup", ""},
             {"https://slot-1.example.org/wakeup", ""},
         }) {
        SCOPED_TRACE(c.url);
        // urlHost takes the host out of the URL first; the port and path play no part in the
        // decision.
        EXPECT_EQ(rules.refusal(urlHost(c.url)), c.refusal);
    }
}

TEST(TargetRules, AnAllowedRangeOpensThatRangeOnly) {
    const TargetRules rules(
        {parseAddressRange("169.254.10.0/24").value(), parseAddressRange("fe80::/16").value()});
    EXPECT_EQ(rules.refusal("169.254.10.9"), "");
    // An allowed IPv4 range also holds for the same address written as IPv6.
    EXPECT_EQ(rules.refusal("::ffff:169.254.10.9"), "");
    // Still refused, since its third number is 169 and not 10.
    EXPECT_EQ(rules.refusal("169.254.169.254"), "a link-local address");
    EXPECT_EQ(rules.refusal("fe80::1"), "");
    EXPECT_EQ(rules.refusal("0.0.0.0"), "an unspecified address");
}

TEST(TargetRules, ReadsAddressRangesAndRefusesMalformedOnes) {
    // Without a prefix the range is that one address.
    const auto single = parseAddressRange("10.1.2.3");
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->contains(*hostAddress("10.1.2.3")));
    EXPECT_FALSE(single->contains(*hostAddress("10.1.2.4")));
    // A prefix of 0 fixes no bits, so the range takes in every address, including IPv4 ones such
    // as 8.8.8.8.
    const auto all = parseAddressRange("::/0");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->contains(*hostAddress("8.8.8.8")));
    // A prefix goes up to 32 for IPv4 and 128 for IPv6; 33 and 129 are the first values past these
    // ends.
    for (const char* text : {"", "10.0.0.0/33", "fe80::/129", "10.0.0.0/", "10.0.0.0/x",
                             "example.org/8", "10.0.0.0/8/8"}) {
        SCOPED_TRACE(text);
        const auto parsed = parseAddressRange(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), std::string("invalid address range \"") + text +
                                                "\": want address/prefix, e.g. 169.254.0.0/16");
    }
    // A host name gives no address, so callers must check the result before using it.
    EXPECT_EQ(hostAddress("slot-1.example.org"), std::nullopt);
}

}  // namespace
}  // namespace orvak::relay
