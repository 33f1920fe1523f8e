// Decoding Forgejo's issue, comment and pull request answers.

#include "forgejo/records.h"

#include <gtest/gtest.h>

namespace orvak::forgejo {
namespace {

// Feeds literal JSON to the decoders and checks both outcomes: the members read when the shapes
// fit, and the failure when they do not. Errors are compared as whole strings, so their wording,
// including the type names in it, is part of what callers may rely on.
TEST(Records, DecodeTheMembersRead) {
    const auto pr = decodePullRequest(
        R"({"number":17,"title":"t","user":{"login":"a"},"head":{"ref":"feat/x"},)"
        R"("base":{"ref":"main"},"created_at":"2025-01-31T23:30:00-05:00","extra":[1]})");
    ASSERT_TRUE(pr) << pr.error().message();
    EXPECT_EQ(pr->number, 17);
    EXPECT_EQ(pr->userLogin, "a");
    EXPECT_EQ(pr->headRef, "feat/x");
    EXPECT_EQ(pr->baseRef, "main");
    // The time keeps its own offset. 23:30 at -05:00 is already 04:30 on 1 February in UTC, so
    // converting to UTC would give day 1 here.
    EXPECT_EQ(pr->createdAt.day(), 31);
    // A null answer counts as an empty list, not as an error.
    const auto none = decodeComments("null");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The error text of a failed decode ("" when it succeeded).
template <typename T>
std::string errorOf(const Result<T>& decoded) {
    return decoded ? std::string() : decoded.error().message();
}

TEST(Records, WrongShapesFailWithTheDecoderMessage) {
    EXPECT_EQ(errorOf(decodeIssue("[]")),
              "json: cannot unmarshal array into Go value of type issueResponse");
    EXPECT_EQ(errorOf(decodeComments(R"(["x"])")),
              "json: cannot unmarshal string into Go value of type issueComment");
    EXPECT_EQ(errorOf(decodePullRequests("{}")),
              "json: cannot unmarshal object into Go value of type []pullRequest");
    // With a fault inside the list, the message names the element type instead of the list type.
    EXPECT_EQ(errorOf(decodePullRequests("[true]")),
              "json: cannot unmarshal bool into Go value of type pullRequest");
    EXPECT_EQ(errorOf(decodeCommentId(R"({"id":"7"})")),
              "json: cannot unmarshal string into Go struct field .id of type int64");
}

}  // namespace
}  // namespace orvak::forgejo
