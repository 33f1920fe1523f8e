// The built program's one-shot `agent` commands against a fake relay and a fake dispatcher.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak_run.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace orvak {
namespace {

using e2e::expectFailure;
using testing::CommandResult;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Each test gets its own directory and its own pair of fake servers, which accept everything the
// commands send by default. A test that needs a refusal registers another answer for the same path
// before it runs the command.
class AgentCommandsE2E : public ::testing::Test {
protected:
    AgentCommandsE2E() {
        dispatcher_.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
        dispatcher_.on("POST", "/slot/opened-pr", FakeResponse::json(200, R"({"status":"ok"})"));
        // The star stands for any method: registering sends POST and deregistering sends DELETE to
        // the same path.
        relay_.on("*", "/register", FakeResponse::text(200, ""));
    }

    // Runs orvak in `relative` (created under the temporary directory).
    CommandResult runIn(const std::string& relative, const std::vector<std::string>& args) {
        testing::ChildOptions options = e2e::optionsIn(tmp_, relative);
        options.env.insert(options.env.end(), {{"ORVAK_ADVERTISE_ADDR", "127.0.0.1"},
                                               {"ORVAK_RELAY_URL", relay_.url()}});
        // Tokens set in the shell that runs the tests are removed, so the outcome does not depend
        // on who runs them.
        options.unsetEnv = {"FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN",
                            "ORVAK_CREDENTIALS_PATH"};
        return e2e::runOrvak(args, options);
    }

    std::vector<std::string> withDispatcher(std::vector<std::string> args) const {
        args.insert(args.end(), {"--dispatcher-url", dispatcher_.url()});
        return args;
    }

    testing::TempDir tmp_;
    FakeHttpServer relay_;
    FakeHttpServer dispatcher_;
};

// The slot is found from any depth: here its directory lies between `x` and `src`.
TEST_F(AgentCommandsE2E, SlotInfoInsideAndOutsideAWorktree) {
    const CommandResult inside = runIn("x/orvak-slot-3/src", {"agent", "slot-info"});
    EXPECT_EQ(inside.exitCode, 0);
    EXPECT_EQ(inside.out, "slot=orvak-slot-3\nport=20001\n");
    EXPECT_EQ(inside.err, "");

    const CommandResult outside = runIn("plain", {"agent", "slot-info"});
    // The message must show the full working directory, so the temporary path is part of the
    // expected text.
    expectFailure(outside,
                  "not inside a orvak-slot-N worktree (current path: " + tmp_.file("plain") + ")");
}

TEST_F(AgentCommandsE2E, DoneTellsTheDispatcher) {
    const CommandResult result = runIn("orvak-slot-3/src", withDispatcher({"agent", "done"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "slot orvak-slot-3 marked free\n");
    EXPECT_EQ(result.err, "");
    const auto requests = dispatcher_.requestsTo("POST", "/slot/free");
    ASSERT_EQ(requests.size(), 1u);
    // Bodies are compared as exact text, so a change in key order or spacing fails these tests.
    EXPECT_EQ(requests[0].body, R"({"slot":"orvak-slot-3"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

// The error must carry both the status and the server's text, its final newline included. An
// explicit --slot makes the command work outside a worktree.
TEST_F(AgentCommandsE2E, DoneWrapsARefusal) {
    dispatcher_.on("POST", "/slot/free", FakeResponse::text(404, "unknown slot\n"));
    expectFailure(runIn("plain", withDispatcher({"agent", "done", "--slot", "orvak-slot-4"})),
                  "notifying dispatcher: HTTP 404: unknown slot\n");
    EXPECT_EQ(dispatcher_.requests().at(0).body, R"({"slot":"orvak-slot-4"})");
}

// The number may be written in hexadecimal: 0x10 is reported and sent as 16.
TEST_F(AgentCommandsE2E, OpenedPrRecordsTheNumber) {
    const CommandResult result =
        runIn("orvak-slot-3", withDispatcher({"agent", "opened-pr", "0x10"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "slot orvak-slot-3 recorded opened PR #16\n");
    const auto requests = dispatcher_.requestsTo("POST", "/slot/opened-pr");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"pr":16,"slot":"orvak-slot-3"})");
}

// Covers refusals made before anything is sent, then one that comes from the dispatcher.
TEST_F(AgentCommandsE2E, OpenedPrRefusals) {
    expectFailure(runIn("orvak-slot-3", withDispatcher({"agent", "opened-pr", "abc"})),
                  "pr must be a positive integer, got \"abc\"");
    // The number is as bad as in the case above, yet the message is about the slot: the slot is
    // settled before the number is looked at.
    expectFailure(
        runIn("plain", withDispatcher({"agent", "opened-pr", "abc"})),
        "--slot not set and could not auto-detect from path: not inside a orvak-slot-N worktree "
        "(current path: " +
            tmp_.file("plain") + ")");
    expectFailure(runIn("orvak-slot-3", {"agent", "opened-pr"}), "accepts 1 arg(s), received 0");
    // None of the three refused commands may have reached the dispatcher. This also makes the
    // request read below the first one.
    EXPECT_EQ(dispatcher_.requestCount(), 0u);

    dispatcher_.on("POST", "/slot/opened-pr", FakeResponse::text(500, "state file unwritable"));
    // Leading digits are enough: `180abc` is taken as 180 and sent, while `abc` has no digits and
    // is refused.
    expectFailure(runIn("orvak-slot-3", withDispatcher({"agent", "opened-pr", "180abc"})),
                  "HTTP 500: state file unwritable");
    EXPECT_EQ(dispatcher_.requests().at(0).body, R"({"pr":180,"slot":"orvak-slot-3"})");
}

TEST_F(AgentCommandsE2E, RegisterAndDeregisterWithTheRelay) {
    // In a slot's worktree the registration names the slot.
    const CommandResult registered = runIn(
        "orvak-slot-3/src",
        {"agent", "register", "--branch", "feat/x", "--url", "http://127.0.0.1:20001/wakeup"});
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_EQ(registered.out, "registered: relay=" + relay_.url() +
                                  " repo=dorvel/orvak url=http://127.0.0.1:20001/wakeup\n");

    // Run outside a worktree, so the slot comes from --slot. The repository is given here, whereas
    // the registration above leaves it out and gets the default.
    const CommandResult deregistered =
        runIn("plain", {"agent", "deregister", "--repo", "o/r", "--issue", "144", "--url",
                        "http://127.0.0.1:20001/wakeup", "--slot", "orvak-slot-3"});
    EXPECT_EQ(deregistered.exitCode, 0) << deregistered.err;
    EXPECT_EQ(deregistered.out, "deregistered: relay=" + relay_.url() +
                                    " repo=o/r url=http://127.0.0.1:20001/wakeup\n");

    // Each run has ended before the next begins, so the registration is request 0 and the
    // deregistration request 1.
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(
        requests[0].body,
        R"({"repo":"dorvel/orvak","branch":"feat/x","url":"http://127.0.0.1:20001/wakeup","slot":"orvak-slot-3"})");
    EXPECT_EQ(requests[1].method, "DELETE");
    // The issue is sent as a JSON number, and the branch, which was not given, is left out instead
    // of being sent empty.
    EXPECT_EQ(
        requests[1].body,
        R"({"repo":"o/r","issue":144,"url":"http://127.0.0.1:20001/wakeup","slot":"orvak-slot-3"})");
}

TEST_F(AgentCommandsE2E, RegisterFailures) {
    // --all does not stand in for --issue or --branch when registering.
    expectFailure(
        runIn("plain", {"agent", "register", "--all", "--url", "http://10.0.0.5:19999/wakeup"}),
        "one of --issue or --branch is required");
    expectFailure(runIn("plain", {"agent", "register", "--issue", "144"}),
                  "--url is required for register");
    // Both refusals come before any contact with the relay.
    EXPECT_EQ(relay_.requestCount(), 0u);

    relay_.on("*", "/register", FakeResponse::text(404, "no such repo\n"));
    // The failure is the relay's own answer, so a URL as short as `U` gets past the command's
    // checks.
    expectFailure(runIn("orvak-slot-1", {"agent", "register", "--issue", "1", "--url", "U"}),
                  "registering: relay returned HTTP 404: no such repo\n");
}

TEST_F(AgentCommandsE2E, HelpShowsTheLongText) {
    const CommandResult result = runIn("plain", {"agent", "done", "--help"});
    EXPECT_EQ(result.exitCode, 0);
    // Searching backwards from position 0 can match just at the start, so a result of 0 means that
    // the output begins with this text.
    EXPECT_EQ(result.out.rfind(
                  "Marks this slot as free in the dispatcher, making it available for the next\n"
                  "assignment. Auto-detects the slot name from the current worktree path.\n",
                  0),
              0u)
        << result.out;
    EXPECT_NE(result.out.find("--dispatcher-url string"), std::string::npos) << result.out;
    // Pins the address used when --dispatcher-url is left out.
    EXPECT_NE(result.out.find("(default \"http://127.0.0.1:18081\")"), std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace orvak
