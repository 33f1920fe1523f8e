// The local demo (`make demo`) end to end: the built orvak-demo runs its whole cycle on 127.0.0.1
// with the built orvak and orvak-relay, and its transcript shows every step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace orvak {
namespace {

using namespace std::chrono_literals;

// Generous (the cycle takes a few seconds even under sanitizers on a loaded machine), yet below the
// test runner's own limit, so that a stuck demo is reported with its transcript.
constexpr auto kDemoLimit = 100s;

using orvak::testing::linesWith;

// The first capture of `pattern` in `text`, "" when it does not match.
std::string capture(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// The dispatch messages the transcript shows from `slot`'s wakeup log.
std::vector<nlohmann::json> dispatches(const std::string& transcript, const std::string& slot) {
    std::vector<nlohmann::json> messages;
    for (const auto& line : linesWith(transcript, slot + " log │ WAKEUP ")) {
        messages.push_back(nlohmann::json::parse(line.substr(line.find("WAKEUP ") + 7)));
    }
    return messages;
}

bool hasDispatch(const std::vector<nlohmann::json>& messages, int64_t issue,
                 const std::string& intent) {
    for (const auto& message : messages) {
        if (message.value("event", "") == "dispatch" &&
            message.value("issue", int64_t{0}) == issue && message.value("intent", "") == intent &&
            message.value("repo", "") == "sample/app") {
            return true;
        }
    }
    return false;
}

TEST(DemoE2E, RunsOneFullCycleOnLoopbackAndEndsByItself) {
    testing::TempDir tmp;
    testing::ChildOptions options;
    options.env = {{"TMPDIR", tmp.path()}};
    const auto result = testing::runCommand(ORVAK_DEMO_BINARY, {}, options, kDemoLimit);
    ASSERT_FALSE(result.timedOut) << result.out << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string& out = result.out;

    // The first request goes to a slot, which gets a WAKEUP line; the stand-in forge, named as
    // test support, records the acknowledgement.
    EXPECT_NE(out.find("stand-in forge (test support"), std::string::npos) << out;
    const std::string first =
        capture(out, R"(dispatcher: assigned issue=7 repo=sample/app to slot=(orvak-slot-[12])\n)");
    ASSERT_FALSE(first.empty()) << out;
    EXPECT_TRUE(hasDispatch(dispatches(out, first), 7, "fix the flaky test")) << out;
    EXPECT_EQ(linesWith(out,
                        "stand-in forge   │ comment on sample/app#7 (with the dispatcher's token): "
                        "Picked up by **" +
                            first + "** — I'll get started on: `fix the flaky test`")
                  .size(),
              1u)
        << out;

    // The second goes to the other slot; the third is queued while both are busy.
    const std::string second =
        capture(out, R"(dispatcher: assigned issue=8 repo=sample/app to slot=(orvak-slot-[12])\n)");
    ASSERT_FALSE(second.empty()) << out;
    EXPECT_NE(second, first);
    EXPECT_TRUE(hasDispatch(dispatches(out, second), 8, "update the changelog")) << out;
    EXPECT_EQ(linesWith(out, "dispatcher: queued issue=9 repo=sample/app (queue len=1)").size(), 1u)
        << out;
    EXPECT_EQ(
        linesWith(
            out,
            "comment on sample/app#9 (with the dispatcher's token): All slots are currently busy — "
            "your request has been queued and will be picked up when one becomes available.")
            .size(),
        1u)
        << out;

    // `orvak agent done` in the first slot frees it, and the queued request is drained to it.
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\n +agent done +│ slot " + first + " marked free\n")))
        << out;
    EXPECT_EQ(
        linesWith(out, "dispatcher: queue drain: assigned issue=9 repo=sample/app to slot=" + first)
            .size(),
        1u)
        << out;
    EXPECT_TRUE(hasDispatch(dispatches(out, first), 9, "bump the version")) << out;
    EXPECT_EQ(
        linesWith(out, "Picked up by **" + first + "** — I'll get started on: `bump the version`")
            .size(),
        1u)
        << out;

    // The run has a fresh wakeup key, and a forged request to the dispatcher is refused.
    EXPECT_NE(out.find("wakeup key written to "), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP 401 {\"error\":\"unsigned\"}"), std::string::npos) << out;
    EXPECT_EQ(
        linesWith(out, "dispatcher: refused POST \"/wakeup\" from 127.0.0.1: unsigned").size(), 1u)
        << out;
    EXPECT_EQ(linesWith(out, "mallory").size(), 1u) << "shown once, acted on never\n" << out;

    // SIGTERM: the dispatcher and both listeners deregister from the relay, which then stops.
    EXPECT_EQ(linesWith(out, "dispatcher: shutting down...").size(), 1u) << out;
    EXPECT_EQ(linesWith(out, "relay: deregistered repo=sample/app url=http://127.0.0.1:").size(),
              3u)
        << out;
    for (const std::string slot : {"orvak-slot-1", "orvak-slot-2"}) {
        EXPECT_TRUE(std::regex_search(out, std::regex("\n +" + slot + " +│ deregistered\n")))
            << slot << "\n"
            << out;
    }
    EXPECT_EQ(linesWith(out, "relay: stopped").size(), 1u) << out;

    // The steps come in this order, and nothing leaves the loopback interface.
    std::size_t last = 0;
    for (const std::string step :
         {"dispatcher: assigned issue=7", "dispatcher: assigned issue=8",
          "dispatcher: queued issue=9", "dispatcher: queue drain: assigned issue=9",
          "dispatcher: refused POST", "dispatcher: shutting down...", "relay: stopped",
          "Demo finished"}) {
        const std::size_t at = out.find(step);
        ASSERT_NE(at, std::string::npos) << step << "\n" << out;
        EXPECT_GT(at, last) << step << "\n" << out;
        last = at;
    }
    EXPECT_TRUE(std::regex_search(out, std::regex("http://127\\.0\\.0\\.1:")));
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(https?://(?!127\.0\.0\.1[:/]))"))) << out;

    // The work directory is gone.
    const std::string work = capture(out, R"(work directory: \$DEMO = (\S+) )");
    ASSERT_FALSE(work.empty()) << out;
    EXPECT_EQ(work.rfind(tmp.path() + "/orvak-demo-", 0), 0u) << work;
    EXPECT_FALSE(std::filesystem::exists(work)) << work;
}

}  // namespace
}  // namespace orvak
