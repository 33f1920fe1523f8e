// Webhook signatures.

#include <gtest/gtest.h>

#include "relay/signature.h"

namespace orvak::relay {
namespace {

TEST(Signature, IsTheHexHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(signBody("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Hex case does not matter, but everything else does. The prefixed case shows that
// signatureMatches wants the bare digest, so a caller has to strip "sha256=" first.
TEST(Signature, MatchesOnlyTheRightDigest) {
    const std::string body = R"({"action":"created"})";
    const std::string good = signBody("s3cret", body);
    std::string upper = good;
    // std::toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = good;
    // Swaps to '1' when the digit is '0' and to '0' otherwise, so the digit really changes
    // whatever the digest holds there.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string signature;
        bool matches;
    };
    // The digest is 64 hex digits long, so substr(0, 63) drops just the last one, and the row of
    // 64 'z' has the right length but no valid digit.
    for (const auto& c : std::vector<Case>{{"good", good, true},
                                           {"upper case hex", upper, true},
                                           {"one digit changed", flipped, false},
                                           {"empty", "", false},
                                           {"prefixed", "sha256=" + good, false},
                                           {"truncated", good.substr(0, 63), false},
                                           {"not hex", std::string(64, 'z'), false},
                                           {"other secret", signBody("other", body), false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signatureMatches("s3cret", body, c.signature), c.matches);
    }
    // The digest covers the exact bytes of the body: one added space makes a good signature fail.
    EXPECT_FALSE(signatureMatches("s3cret", body + " ", good));
}

}  // namespace
}  // namespace orvak::relay
