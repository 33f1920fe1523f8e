#include "shell/tea_config.h"

#include <string>

#include <gtest/gtest.h>

#include "shell_environment.h"

namespace orvak::shell {
namespace {

constexpr const char* kFirst = "home/.config/tea/config.yml";
constexpr const char* kSecond = "home/Library/Application Support/tea/config.yml";

class TeaConfigTest : public test::ShellEnvironment {};

TEST_F(TeaConfigTest, MatchesTheHostWithoutPortOrBrackets) {
    tmp_.writeFile(kFirst, R"(logins:
  - name: other
    url: https://elsewhere.example
    token: nope
  - name: main
    url: https://forgejo.example:3000/
    token: tok-main
    default: true
  - url: "http://[::1]:8080"
    token: tok-v6
preferences: {editor: vim}
)");
    EXPECT_EQ(tokenFromTeaConfig("forgejo.example"), "tok-main");
    EXPECT_EQ(tokenFromTeaConfig("::1"), "tok-v6");
    EXPECT_EQ(tokenFromTeaConfig("FORGEJO.example"), "");
    EXPECT_EQ(tokenFromTeaConfig("forgejo.example:3000"), "");
    EXPECT_EQ(tokenFromTeaConfig("missing.example"), "");
}

TEST_F(TeaConfigTest, TheFirstMatchingLoginWinsEvenWithoutAToken) {
    tmp_.writeFile(kFirst,
                   "logins:\n  - url: https://h.example\n    token: ~\n  - url: "
                   "https://h.example\n    token: second\n");
    tmp_.writeFile(kSecond, "logins:\n  - url: https://h.example\n    token: from-second-file\n");
    EXPECT_EQ(tokenFromTeaConfig("h.example"), "");
}

TEST_F(TeaConfigTest, TheSecondFileIsConsultedWhenTheFirstHasNoMatch) {
    tmp_.writeFile(kFirst, "logins:\n  - url: https://a.example\n    token: a\n");
    tmp_.writeFile(kSecond, "logins:\n  - url: https://b.example\n    token: b\n");
    EXPECT_EQ(tokenFromTeaConfig("b.example"), "b");
    EXPECT_EQ(tokenFromTeaConfig("a.example"), "a");
}

TEST_F(TeaConfigTest, MalformedFilesAndLoginsAreSkipped) {
    tmp_.writeFile(kFirst, "logins: [unclosed\n");
    tmp_.writeFile(kSecond,
                   "logins:\n  - url: \"https://bad host/\"\n    token: bad\n  - url: "
                   "bare.example\n    token: bare\n"
                   "  - url: https://b.example\n    token: 12345\n");
    EXPECT_EQ(tokenFromTeaConfig("b.example"), "12345");
    EXPECT_EQ(tokenFromTeaConfig("bare.example"), "");
}

TEST_F(TeaConfigTest, AWrongShapeDiscardsTheWholeFile) {
    tmp_.writeFile(kFirst, "logins:\n  - url: https://a.example\n    token: a\n  - url: [x]\n");
    tmp_.writeFile(kSecond, "logins:\n  - url: https://a.example\n    token: from-second\n");
    EXPECT_EQ(tokenFromTeaConfig("a.example"), "from-second");
}

TEST_F(TeaConfigTest, NoHomeDirectoryMeansNoToken) {
    tmp_.writeFile(kFirst, "logins:\n  - url: https://a.example\n    token: a\n");
    env_.set("HOME", "");
    EXPECT_EQ(tokenFromTeaConfig("a.example"), "");
}

struct ParseCase {
    std::string text;
    bool ok;
    std::size_t logins;
};

class ParseTeaConfigTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTeaConfigTest, ReadsOnlyTheLogins) {
    const auto logins = parseTeaConfig(GetParam().text);
    ASSERT_EQ(logins.has_value(), GetParam().ok) << GetParam().text;
    if (logins) {
        EXPECT_EQ(logins->size(), GetParam().logins);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseTeaConfigTest,
                         ::testing::Values(ParseCase{"", true, 0}, ParseCase{"other: 1", true, 0},
                                           ParseCase{"logins:", true, 0},
                                           ParseCase{"logins: []", true, 0},
                                           ParseCase{"logins:\n  - ~\n  - {url: x}", true, 2},
                                           ParseCase{"just text", false, 0},
                                           ParseCase{"logins: 5", false, 0},
                                           ParseCase{"logins: [5]", false, 0},
                                           ParseCase{"logins: [{token: {a: b}}]", false, 0},
                                           ParseCase{"logins: [\"", false, 0}));

}  // namespace
}  // namespace orvak::shell
