// The MAS command-line tool through the fake kubectl.

#include "provision/mas.h"

#include <gtest/gtest.h>

#include "provision_harness.h"

namespace orvak::provision::test {
namespace {

using MasTest = ProvisionTest;

// The arguments "a b" and "$(x)" and the namespace "my ns" must each arrive as one unchanged
// element. A shell in between would split the spaces and run the substitution.
TEST_F(MasTest, ExecRunsKubectlWithoutAShellAndInterleavesTheOutput) {
    kubectl_.onMas("status", "echo out-1; echo err-1 >&2; echo out-2; echo err-2 >&2; exit 0");
    const MasOutput run = masExec("my ns", {"status", "a b", "$(x)"});
    EXPECT_TRUE(run.status);
    // The snippet alternates between stdout and stderr, so this order holds only if both streams
    // are captured together as they are written. Reading one stream after the other would group
    // the out lines apart from the err lines.
    EXPECT_EQ(run.output, "out-1\nerr-1\nout-2\nerr-2\n");
    const auto calls = kubectl_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"exec", "-n", "my ns",
                                        "deployment/matrix-matrix-authentication-service", "--",
                                        "mas-cli", "manage", "status", "a b", "$(x)"}));
    EXPECT_EQ(calls[0].stdinText, "");
}

TEST_F(MasTest, ExecReportsTheExitStatusAndKeepsTheOutput) {
    // A non-zero exit fails the status but leaves the captured text in place, because callers
    // build their own messages from it.
    kubectl_.onMas("status", "echo broken >&2; exit 3");
    const MasOutput run = masExec("matrix", {"status"});
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), "exit status 3");
    EXPECT_EQ(run.output, "broken\n");
}

TEST_F(MasTest, ExecWithoutKubectl) {
    env_.set("PATH", tmp_.file("nothing-here"));
    const MasOutput run = masExec("matrix", {"status"});
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(),
              "exec: \"kubectl\": executable file not found in $PATH");
}

// The same name is registered twice. The fake remembers the first call, so the value goes from
// true (created) to false (already there), and an existing user is a success, not an error.
TEST_F(MasTest, RegisterCreatesOrFindsTheUser) {
    auto created = masRegisterUser("matrix", "claude-kiv-1", "Claude KIV-1");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_TRUE(*created);
    EXPECT_EQ(kubectl_.calls().at(0).args,
              (std::vector<std::string>{"exec", "-n", "matrix",
                                        "deployment/matrix-matrix-authentication-service", "--",
                                        "mas-cli", "manage", "register-user", "--yes", "--no-admin",
                                        "--display-name", "Claude KIV-1", "--", "claude-kiv-1"}));
    auto again = masRegisterUser("matrix", "claude-kiv-1", "Claude KIV-1");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
}

TEST_F(MasTest, RegisterFailureCarriesTheStatusAndTheTrimmedOutput) {
    // The padding sits at both ends, and echo adds a newline. All of it must be gone from the
    // message, which joins status and output with a single newline.
    kubectl_.onMas("register-user", "echo '  db: connection refused  '; exit 4");
    auto created = masRegisterUser("matrix", "u1", "U");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              "register-user \"u1\": exit status 4\ndb: connection refused");
}

TEST_F(MasTest, IssueFindsTheTokenAmidOtherOutput) {
    // Two near misses come first: "mct" has no underscore, and "mct_ " has nothing after the
    // prefix. The match then stops at '-', which is no word character, and "mct_second" is ignored
    // because the first match wins.
    kubectl_.onMas("issue-compatibility-token",
                   "echo 'banner mct'; echo 'log: mct_ is the prefix' >&2; "
                   "echo 'token: mct_AbC_09xyz-rest mct_second'; exit 0");
    auto token = masIssueToken("matrix", "u1");
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "mct_AbC_09xyz");
    EXPECT_EQ(kubectl_.calls().at(0).args.back(), "u1");
}

TEST_F(MasTest, IssueFailures) {
    // Exit status 0 is not enough: without a token in the output the call still fails.
    kubectl_.onMas("issue-compatibility-token", "echo '  all done, no token  '; exit 0");
    auto missing = masIssueToken("matrix", "u1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "issue-compatibility-token \"u1\": no mct_ token in output:\nall done, no token");

    // A token printed before a failure never reaches the message.
    kubectl_.onMas("issue-compatibility-token", "echo 'mct_secret123'; echo 'then died'; exit 1");
    auto failed = masIssueToken("matrix", "u1");
    ASSERT_FALSE(failed);
    // The word after the prefix is masked, while the prefix and the later line stay readable for
    // diagnosis.
    EXPECT_EQ(failed.error().message(),
              "issue-compatibility-token \"u1\": exit status 1\nmct_<redacted>\nthen died");
}

TEST(CompatibilityToken, LeftmostLongestWordAfterThePrefix) {
    // No word boundary is needed before the prefix, so the match begins inside "xmct_a1".
    EXPECT_EQ(findCompatibilityToken("xmct_a1 mct_b2"), "mct_a1");
    EXPECT_EQ(findCompatibilityToken("mct_ mct_"), "");
    EXPECT_EQ(findCompatibilityToken("MCT_abc"), "");
    // The two bytes of a UTF-8 letter are not word characters and end the token.
    EXPECT_EQ(findCompatibilityToken("mct_abc\xc3\xa9"), "mct_abc");
}

}  // namespace
}  // namespace orvak::provision::test
