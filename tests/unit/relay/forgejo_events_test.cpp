// Converting real Forgejo deliveries into wakeup events.

#include <gtest/gtest.h>

#include "relay/forgejo_events.h"
#include "relay_harness.h"

namespace orvak::relay {
namespace {

// Feeds webhook bodies to `convertForgejoEvent` and compares the outcome as text. The result has
// two layers: an error for a payload that cannot be used, and within a success an optional that is
// empty when the webhook calls for no event. An event is written back with `writeWakeupEvent` and
// compared whole, so the field order and the leaving out of absent fields are fixed here along
// with the values. The stored samples cover real payloads, the handwritten ones the edge cases of
// reading them.
TEST(ForgejoEvents, ConvertsTheEventsOrvakActsOn) {
    struct Case {
        const char* sample;
        const char* event;  // nullptr: no event
    };
    for (
        const auto& c : std::vector<Case>{
            {"issue_comment-created-on-issue",
             R"({"event":"issue_comment","repo":"sample/app","issue":7,"title":"Login page shows a blank screen",)"
             R"("user":"bob","comment":"I can reproduce this on main."})"},
            {"issue_comment-created-on-pull",
             R"({"event":"issue_comment","repo":"sample/app","issue":12,"title":"Fix blank login page",)"
             R"("user":"bob","comment":"Looks good to me, one nit inline."})"},
            {"pull_request-closed-merged",
             R"({"event":"pull_request_closed","repo":"sample/app","issue":12,"title":"Fix blank login page",)"
             R"("user":"bob","status":"merged"})"},
            {"pull_request-closed-unmerged",
             R"({"event":"pull_request_closed","repo":"sample/app","issue":13,)"
             R"("title":"Experiment: switch to new router","user":"bob","status":"closed"})"},
            {"action_run_failure",
             R"({"event":"action_run","repo":"sample/app","title":"Fix blank login page","user":"alice",)"
             R"("branch":"main","status":"failure"})"},
            {"action_run_success",
             R"({"event":"action_run","repo":"sample/app","title":"Add password reset form","user":"alice",)"
             R"("branch":"main","status":"success"})"},
            {"issue_comment-edited", nullptr},
            {"pull_request-opened", nullptr},
            {"action_run_recover", nullptr},
        }) {
        // All cases fail on the same lines, so the trace is what tells which sample was at fault.
        SCOPED_TRACE(c.sample);
        const auto sample = test::loadSample(c.sample);
        auto converted = convertForgejoEvent(sample.event, sample.body);
        ASSERT_TRUE(converted) << converted.error().message();
        if (c.event == nullptr) {
            // The conversion itself succeeded; it is the inner optional that must be empty.
            EXPECT_FALSE(*converted);
        } else {
            // Has to hold before the double dereference below, which needs both layers filled.
            ASSERT_TRUE(*converted);
            EXPECT_EQ(events::writeWakeupEvent(**converted), c.event);
        }
    }
}

TEST(ForgejoEvents, ARunTriggeredByAPullRequestCarriesItsHeadBranch) {
    // The run carries the payload of the event that triggered it as a string, that is, JSON text
    // inside JSON, which has to be parsed a second time to reach `head.ref`.
    const std::string payload = R"({"pull_request":{"head":{"ref":"feat/login"}}})";
    nlohmann::json body = {{"action", "failure"},
                           {"run",
                            {{"title", "t"},
                             {"repository", {{"full_name", "sample/app"}}},
                             {"prettyref", "refs/pull/12/head"},
                             {"trigger_event", "pull_request"},
                             {"event_payload", payload},
                             {"status", "cancelled"}}}};
    auto converted = convertForgejoEvent("action_run_failure", body.dump());
    ASSERT_TRUE(converted) << converted.error().message();
    ASSERT_TRUE(*converted);
    // The branch comes from the inner payload; `prettyref` would have given "refs/pull/12/head",
    // which is not a branch name.
    EXPECT_EQ((*converted)->Branch, "feat/login");
    // The status is the run's own, "cancelled", and not the "failure" of the action.
    EXPECT_EQ((*converted)->Status, "cancelled");
}

TEST(ForgejoEvents, TheLastOfARepeatedKeyCountsAndNegativeNumbersAreRead) {
    // With the first `action`, "edited", there would be no event at all. The second `issue`
    // replaces the first as a whole instead of merging with it: the number becomes 4 and the title
    // "old" is gone, so the expected text has no title.
    auto converted = convertForgejoEvent(
        "issue_comment",
        R"({"action":"edited","action":"created","repository":{"full_name":"a/b"},)"
        R"("issue":{"number":-3,"title":"old"},"issue":{"number":4},"comment":{"body":"hi"},)"
        R"("sender":{"login":"bob"}})");
    ASSERT_TRUE(converted) << converted.error().message();
    ASSERT_TRUE(*converted);
    EXPECT_EQ(events::writeWakeupEvent(**converted),
              R"({"event":"issue_comment","repo":"a/b","issue":4,"user":"bob","comment":"hi"})");
    // Here the number stands at the top level of the payload, without a `pull_request` object, and
    // is accepted from there with its sign.
    auto negative = convertForgejoEvent(
        "pull_request", R"({"action":"closed","repository":{"full_name":"a/b"},"number":-3})");
    ASSERT_TRUE(negative) << negative.error().message();
    EXPECT_EQ((*negative)->Issue, -3);
}

TEST(ForgejoEvents, OtherEventsAreNotReadAndBadPayloadsAreErrors) {
    // The event name is looked at before the body: a name that is not acted on gives an empty
    // result even when the body could not be parsed.
    auto push = convertForgejoEvent("push", "not even JSON");
    ASSERT_TRUE(push);
    EXPECT_FALSE(*push);
    // An empty event name is treated like an unknown one, not as an error.
    auto missing = convertForgejoEvent("", "{}");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    struct Case {
        const char* event;
        const char* body;
        const char* error;
    };
    // Some cases have two faults and so fix the order of the checks. `{"action":"created"} x` also
    // lacks a repository, but the syntax error is reported; a `full_name` of 7 is reported
    // although the issue number is missing too. 18446744073709551615 is a whole number too large
    // for a signed 64-bit integer, hence "out of range", while "1" in quotes and 1.5 are "not an
    // integer". An array in place of an object counts as missing, as for `run`.
    for (const auto& c : std::vector<Case>{
             {"issue_comment", "{", "invalid JSON: unexpected end of JSON input"},
             {"issue_comment", "[]", "payload is not a JSON object"},
             {"issue_comment", R"({"action":"created","issue":{"number":1}})",
              "issue_comment payload: repository.full_name is missing"},
             {"issue_comment",
              R"({"action":"created","repository":{"full_name":"a/b"},"issue":{"number":"1"}})",
              "issue_comment payload: issue.number is not an integer"},
             {"pull_request", R"({"action":"closed","repository":{"full_name":"a/b"}})",
              "pull_request payload: pull_request.number is missing"},
             {"action_run_success", R"({"action":"success"})",
              "action_run_success payload: run is missing"},
             {"action_run_success", R"({"run":[{"status":"success"}]})",
              "action_run_success payload: run is missing"},
             // As with a parsed tree: a repeated key keeps its last value only, keys count only
             // on their own path (not inside arrays, not deeper) and numbers keep their kind.
             {"issue_comment",
              R"({"action":"created","repository":{"full_name":"a/b"},"issue":{"number":1},)"
              R"("issue":{"title":"t"}})",
              "issue_comment payload: issue.number is missing"},
             {"issue_comment",
              R"({"action":"created","repository":[{"full_name":"a/b"}],"issue":{"number":1}})",
              "issue_comment payload: repository.full_name is missing"},
             {"issue_comment",
              R"({"action":"created","x":{"repository":{"full_name":"a/b"}},"issue":{"number":1}})",
              "issue_comment payload: repository.full_name is missing"},
             {"issue_comment",
              R"({"action":"created","repository":{"full_name":"a/b"},)"
              R"("issue":{"number":18446744073709551615}})",
              "issue_comment payload: issue.number is out of range"},
             {"issue_comment",
              R"({"action":"created","repository":{"full_name":"a/b"},"issue":{"number":1.5}})",
              "issue_comment payload: issue.number is not an integer"},
             {"issue_comment", R"({"action":"created","repository":{"full_name":7}})",
              "issue_comment payload: repository.full_name is not a string"},
             {"issue_comment", R"({"action":"created"} x)",
              "invalid JSON: invalid character 'x' after top-level value"},
         }) {
        // Traces the body, since most cases share the same event name.
        SCOPED_TRACE(c.body);
        auto converted = convertForgejoEvent(c.event, c.body);
        ASSERT_FALSE(converted);
        // Compared in full, so a change to the wording of a message, the event name or the field
        // path in it has to be made here too.
        EXPECT_EQ(converted.error().message(), c.error);
    }
}

}  // namespace
}  // namespace orvak::relay
