#include "net/url.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::net {
namespace {

struct EscapeCase {
    std::string input;
    std::string query;
    std::string pathSegment;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, MatchesGoEscaping) {
    EXPECT_EQ(queryEscape(GetParam().input), GetParam().query);
    EXPECT_EQ(pathSegmentEscape(GetParam().input), GetParam().pathSegment);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(EscapeCase{"", "", ""}, EscapeCase{"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
                      EscapeCase{"a b", "a+b", "a%20b"},
                      EscapeCase{"owner/name", "owner%2Fname", "owner%2Fname"},
                      EscapeCase{"!room:example.org", "%21room%3Aexample.org",
                                 "%21room:example.org"},
                      EscapeCase{"@bot:server", "%40bot%3Aserver", "@bot:server"},
                      EscapeCase{"a&b=c+d$", "a%26b%3Dc%2Bd%24", "a&b=c+d$"},
                      EscapeCase{"?#%;,", "%3F%23%25%3B%2C", "%3F%23%25%3B%2C"},
                      EscapeCase{"\"'<>\\^`{|}", "%22%27%3C%3E%5C%5E%60%7B%7C%7D",
                                 "%22%27%3C%3E%5C%5E%60%7B%7C%7D"},
                      EscapeCase{std::string("\x00\x1f\x7f", 3), "%00%1F%7F", "%00%1F%7F"},
                      EscapeCase{"héllo ✓", "h%C3%A9llo+%E2%9C%93", "h%C3%A9llo%20%E2%9C%93"},
                      EscapeCase{"\xff", "%FF", "%FF"}));

struct EncodeCase {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
};

class EncodeQueryTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeQueryTest, SortsKeysAndEscapes) {
    EXPECT_EQ(encodeQuery(GetParam().pairs), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeQueryTest,
    ::testing::Values(
        EncodeCase{{}, ""}, EncodeCase{{{"limit", "10"}}, "limit=10"},
        EncodeCase{{{"state", "open"}, {"limit", "50"}, {"page", "2"}},
                   "limit=50&page=2&state=open"},
        EncodeCase{{{"q", "fix bug&more"}, {"empty", ""}}, "empty=&q=fix+bug%26more"},
        // Repeated keys keep their given order; keys compare by bytes (upper case first).
        EncodeCase{{{"b", "2"}, {"a", "z"}, {"b", "1"}, {"B", "x"}, {"a", "y"}},
                   "B=x&a=z&a=y&b=2&b=1"},
        EncodeCase{{{"dir", "f"}, {"from", "t/1"}}, "dir=f&from=t%2F1"}));

TEST(QueryValueTest, FindsTheFirstPairOfTheKeyAndUnescapesItsValue) {
    const std::vector<std::tuple<std::string_view, std::string_view, std::optional<std::string>>>
        cases = {
            {"delivery=abc", "delivery", "abc"},
            {"x=1&delivery=a%2Fb+c&delivery=2", "delivery", "a/b c"},
            {"delivery", "delivery", ""},
            {"delivery=", "delivery", ""},
            {"xdelivery=1&deliveryx=2", "delivery", std::nullopt},
            {"", "delivery", std::nullopt},
            {"delivery=%zz", "delivery", std::nullopt},
            {"delivery=%4", "delivery", std::nullopt},
            {"delivery=%4a%4A", "delivery", "JJ"},
        };
    for (const auto& [query, key, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(queryValue(query, key), expected);
    }
    // Whatever queryEscape writes reads back.
    const std::string bytes = std::string("d-{\"a\": 1}\x00\xff ~", 14);
    EXPECT_EQ(queryValue("delivery=" + queryEscape(bytes), "delivery"), bytes);
}

// The user information of a URL, as the text between "://" and the last '@' of the authority.
TEST(UserInfoSpanTest, FindsTheUserInformationOfTheAuthorityOnly) {
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"https://oauth2:TOKEN@host/o/n", "oauth2:TOKEN"},
        {"https://bob@host:3000", "bob"},
        {"https://a@b:c@host/", "a@b:c"},
        {"https://host/path@x", std::nullopt},
        {"https://host?q=a@b", std::nullopt},
        {"https://host#a@b", std::nullopt},
        {"git@host:o/n.git", std::nullopt},
        {"https://@host/", ""},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        const auto span = userInfoSpan(url);
        ASSERT_EQ(span.has_value(), expected.has_value());
        if (span) {
            EXPECT_EQ(url.substr(span->begin, span->end - span->begin), *expected);
        }
    }
}

}  // namespace
}  // namespace orvak::net
