/*
 * Runs `orvak agent` command lines in process and checks exit code, both output streams and the
 * HTTP requests that result. Fake servers play the relay and the dispatcher: a test sets their
 * answers, runs a command, then reads back what they recorded. The working directory and the
 * environment are inputs too, since commands take the slot name from the path and defaults and
 * keys from variables. Many cases pin down the order of checks by making two things wrong at once
 * and expecting one particular message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_environment.h"
#include "cli/command.h"
#include "support/fake_http_server.h"
#include "support/test_wakeup_key.h"

namespace orvak::agent {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using test::RunResult;

// A failed run: nothing on standard output, the message after "Error: " and once more at the end.
void expectFailure(const RunResult& result, const std::string& message) {
    // These checks are non-fatal, so one bad run reports all the mismatches together.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(result.err.rfind("Error: " + message + "\n", 0), 0u) << result.err;
    const std::string tail = "\n" + message + "\n";
    // Without this guard, the subtraction below would wrap around on a short output.
    ASSERT_GE(result.err.size(), tail.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
}

// The address of a server that is gone when the caller gets it: the string is built before
// `closed` is destroyed on return. Commands pointed at it exercise the path where the connection
// itself fails.
std::string closedUrl() {
    FakeHttpServer closed;
    return closed.url();
}

class AgentTreeTest : public test::AgentCommandTest {};

TEST_F(AgentTreeTest, TheGroupHoldsItsCommands) {
    // `root` owns the tree, and the command pointers below are borrowed from it, so it must
    // outlive them.
    const auto root = agentTree();
    const cli::Command* agent = root->findChild("agent");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->shortHelp, "Agent session utilities (relay registration, wakeup listener)");
    EXPECT_FALSE(agent->runnable());
    // Listed by name, because the loop compares position by position with sortedCommands(). A new
    // command has to be inserted at its sorted place.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"deregister", "Deregister a wakeup URL from the relay (one-shot)"},
        {"done", "Signal the dispatcher that this slot has finished its assigned work"},
        {"opened-pr <pr>", "Tell the dispatcher which PR this slot just opened"},
        {"pending", "Print and take the notifications this slot's wakeup listener holds"},
        {"register", "Register a wakeup URL with the relay (one-shot)"},
        {"slot-info", "Print the slot name and wakeup listener port for the current worktree"},
        {"wakeup",
         "Start a local wakeup listener, register with the relay, and deregister on exit"}};
    const auto children = agent->sortedCommands();
    // Fatal, because the loop indexes `children` up to the expected size.
    ASSERT_EQ(children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // `use` includes the argument placeholder, as in "opened-pr <pr>", while findChild is
        // given the bare name.
        EXPECT_EQ(children[i]->use, expected[i].first);
        EXPECT_EQ(children[i]->shortHelp, expected[i].second);
    }
    EXPECT_EQ(agent->findChild("opened-pr")->longHelp,
              "Records the PR number that this slot opened, so that follow-up /claude\n"
              "comments on that PR are routed back to this slot rather than an arbitrary\n"
              "free slot. Call this immediately after tea pr create or orvak pr create.\n"
              "\n"
              "  orvak agent opened-pr 180\n"
              "  orvak agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081");
}

TEST_F(AgentTreeTest, RelayFlagsShowTheRelayInForce) {
    // Set before the tree is built, as the flags take their default text from the environment at
    // that point.
    env_.set("ORVAK_RELAY_URL", "http://127.0.0.1:9/relay");
    const auto root = agentTree();
    for (const char* name : {"register", "deregister", "wakeup"}) {
        const cli::Command* command = root->findChild("agent")->findChild(name);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->lookupFlag("relay")->defaultText(), "http://127.0.0.1:9/relay");
        EXPECT_EQ(command->lookupFlag("repo")->defaultText(), "dorvel/orvak");
        EXPECT_EQ(command->lookupFlag("issue")->usage(),
                  "issue or PR number to watch (mutually exclusive with --branch/--all)");
        EXPECT_EQ(command->lookupFlag("url")->usage(),
                  "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
        EXPECT_EQ(command->lookupFlag("all")->shorthand(), '\0');
    }
}

TEST_F(AgentTreeTest, HelpOfTheGroupListsTheCommands) {
    // An unknown subcommand is treated like the bare group: it prints the help and exits with 0.
    for (const auto& args :
         {std::vector<std::string>{"agent"}, std::vector<std::string>{"agent", "bogus"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_NE(result.out.find("slot-info"), std::string::npos) << result.out;
    }
}

// Registrations run in a slot's worktree, holding that slot's key: they name the slot and are
// signed with its key, which the relay then signs the slot's deliveries with.
class RegisterTest : public test::AgentCommandTest {
protected:
    RegisterTest() {
        // Entering a subdirectory of the worktree makes detection find the slot in a parent
        // component of the path.
        enter("x/orvak-slot-3/src");
        // The slot's derived key, not the master test key; signedWith() below must be given the
        // same one.
        env_.set("ORVAK_SLOT_KEY", orvak::testing::testSlotKey("orvak-slot-3").hex());
    }
    FakeHttpServer relay_;
};

TEST_F(RegisterTest, RefusesWithoutIssueOrBranchThenWithoutUrl) {
    // --all does not stand in for --issue or --branch, even when a URL is given.
    expectFailure(run({"agent", "register", "--relay", relay_.url(), "--all", "--url",
                       "http://10.0.0.5:19999/wakeup"}),
                  "one of --issue or --branch is required");
    // Both the target and the URL are absent here, and the target is reported first.
    expectFailure(run({"agent", "register"}), "one of --issue or --branch is required");
    expectFailure(run({"agent", "register", "--issue", "144"}), "--url is required for register");
    expectFailure(run({"agent", "deregister", "--branch", "main"}),
                  "--url is required for deregister");
    EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(RegisterTest, SendsWhatTheFlagsSay) {
    // "*" covers both methods in use: POST to register and DELETE to deregister.
    relay_.on("*", "/register", FakeResponse::text(200, ""));
    // The URL is sent as given; "U" passes without any check of its form.
    const RunResult branch =
        run({"agent", "register", "--relay", relay_.url(), "--branch", "feat/x", "--url", "U"});
    EXPECT_EQ(branch.exitCode, 0) << branch.err;
    EXPECT_EQ(branch.out, "registered: relay=" + relay_.url() + " repo=dorvel/orvak url=U\n");

    // Issue and branch are accepted together, and the surplus word "extra" is ignored.
    const RunResult both =
        run({"agent", "deregister", "--relay", relay_.url(), "--repo", "o/r", "--issue", "144",
             "--branch", "main", "--all", "--url", "http://h/wakeup", "extra"});
    EXPECT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(both.out, "deregistered: relay=" + relay_.url() + " repo=o/r url=http://h/wakeup\n");

    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // An option that was not given leaves no key in the body: there is no "issue" here. The slot
    // comes from the working directory.
    EXPECT_EQ(requests[0].body,
              R"({"repo":"dorvel/orvak","branch":"feat/x","url":"U","slot":"orvak-slot-3"})");
    EXPECT_EQ(requests[1].method, "DELETE");
    // --all was passed as well, yet it adds nothing to the body.
    EXPECT_EQ(
        requests[1].body,
        R"({"repo":"o/r","issue":144,"branch":"main","url":"http://h/wakeup","slot":"orvak-slot-3"})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // signedWith() recomputes the signature from the recorded method, target and body, so a
    // request altered after signing would fail here.
    for (const auto& request : requests) {
        EXPECT_TRUE(
            orvak::testing::signedWith(orvak::testing::testSlotKey("orvak-slot-3"), request));
    }
}

TEST_F(RegisterTest, OutsideASlotTheSlotMustBeNamed) {
    relay_.on("*", "/register", FakeResponse::text(200, ""));
    // Leaves the worktree the fixture entered; the slot's key stays in the environment.
    enter("outside");
    const RunResult unnamed =
        run({"agent", "register", "--relay", relay_.url(), "--issue", "1", "--url", "U"});
    EXPECT_EQ(unnamed.exitCode, 1);
    // Only the fixed start of the message is compared.
    EXPECT_EQ(unnamed.err.rfind("Error: --slot not set and could not auto-detect from path: ", 0),
              0u)
        << unnamed.err;
    // The run without a slot has to stop before it contacts the relay.
    EXPECT_EQ(relay_.requestCount(), 0u);
    const RunResult named = run({"agent", "register", "--relay", relay_.url(), "--issue", "1",
                                 "--url", "U", "--slot", "orvak-slot-3"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    ASSERT_EQ(relay_.requestCount(), 1u);
    // With --slot supplying the name, the key from the environment still signs the request.
    EXPECT_TRUE(orvak::testing::signedWith(orvak::testing::testSlotKey("orvak-slot-3"),
                                           relay_.requests()[0]));
}

TEST_F(RegisterTest, TheDefaultRelayComesFromTheEnvironment) {
    // The trailing slash is deliberate input: the path is appended to the address without tidying,
    // which gives "//register".
    env_.set("ORVAK_RELAY_URL", relay_.url() + "/");
    // A 204 has to count as success just as 200 does.
    relay_.on("POST", "//register", FakeResponse::text(204, ""));
    const RunResult result = run({"agent", "register", "--issue", "9", "--url", "U"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "registered: relay=" + relay_.url() + "/ repo=dorvel/orvak url=U\n");
    ASSERT_EQ(relay_.requestCount(), 1u);
    EXPECT_EQ(relay_.requests()[0].path, "//register");
}

TEST_F(RegisterTest, RelayRefusalsAndFailuresAreWrapped) {
    // The reply's text is passed on untrimmed, so its newline is part of the expected message and
    // the one added by expectFailure comes on top.
    relay_.on("*", "/register", FakeResponse::text(404, "no such repo\n"));
    expectFailure(run({"agent", "register", "--relay", relay_.url(), "--issue", "1", "--url", "U"}),
                  "registering: relay returned HTTP 404: no such repo\n");
    // Setting the same route again replaces the earlier answer. The blanks around "boom" must
    // survive, hence two spaces after the colon.
    relay_.on("*", "/register", FakeResponse::text(500, " boom "));
    expectFailure(
        run({"agent", "deregister", "--relay", relay_.url(), "--issue", "1", "--url", "U"}),
        "deregistering: relay returned HTTP 500:  boom ");

    const std::string down = closedUrl();
    // What follows the URL describes the connection error and is not fixed here, so only the
    // prefix is checked and expectFailure does not fit.
    const RunResult result =
        run({"agent", "register", "--relay", down, "--issue", "1", "--url", "U"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("Error: registering: Post \"" + down + "/register\": ", 0), 0u)
        << result.err;
}

class SlotCommandsTest : public test::AgentCommandTest {
protected:
    // Both routes succeed by default; a test that needs a refusal sets its route again.
    SlotCommandsTest() {
        dispatcher_.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
        dispatcher_.on("POST", "/slot/opened-pr", FakeResponse::json(200, R"({"status":"ok"})"));
    }
    // Takes the arguments by value in order to extend them. The flag lands after any positional
    // argument.
    RunResult runWithDispatcher(std::vector<std::string> args) {
        args.insert(args.end(), {"--dispatcher-url", dispatcher_.url()});
        return run(args);
    }
    FakeHttpServer dispatcher_;
};

TEST_F(SlotCommandsTest, SlotInfoPrintsNameAndPort) {
    enter("x/orvak-slot-2/src");
    // Needs no dispatcher, and the extra word is ignored.
    const RunResult result = run({"agent", "slot-info", "ignored"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "slot=orvak-slot-2\nport=20000\n");
}

TEST_F(SlotCommandsTest, SlotInfoOutsideAWorktreeFails) {
    // enter() returns the full path, which the error message has to quote.
    const std::string dir = enter("elsewhere");
    expectFailure(run({"agent", "slot-info"}),
                  "not inside a orvak-slot-N worktree (current path: " + dir + ")");
}

TEST_F(SlotCommandsTest, DoneFreesTheDetectedOrNamedSlot) {
    enter("orvak-slot-5/a");
    RunResult result = runWithDispatcher({"agent", "done", "extra-word"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "slot orvak-slot-5 marked free\n");
    // An empty --slot counts as not given, so detection from the path still applies.
    result = runWithDispatcher({"agent", "done", "--slot", ""});
    EXPECT_EQ(result.out, "slot orvak-slot-5 marked free\n");
    const std::string dir = enter("outside-all");
    // A named slot works outside any worktree.
    result = runWithDispatcher({"agent", "done", "--slot", "orvak-slot-4"});
    EXPECT_EQ(result.out, "slot orvak-slot-4 marked free\n");
    // No flag and no worktree leaves nothing to fall back on.
    expectFailure(
        runWithDispatcher({"agent", "done"}),
        "--slot not set and could not auto-detect from path: not inside a orvak-slot-N worktree "
        "(current path: " +
            dir + ")");

    const auto requests = dispatcher_.requestsTo("POST", "/slot/free");
    // Four runs but three requests: the one that found no slot sent none.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, R"({"slot":"orvak-slot-5"})");
    EXPECT_EQ(requests[1].body, R"({"slot":"orvak-slot-5"})");
    EXPECT_EQ(requests[2].body, R"({"slot":"orvak-slot-4"})");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
}

TEST_F(SlotCommandsTest, DoneReportsRefusalsAndFailuresAsNotifying) {
    dispatcher_.on("POST", "/slot/free", FakeResponse::text(404, "unknown slot\n"));
    // The name "s" does not look like orvak-slot-N, yet it is sent on and the dispatcher decides.
    expectFailure(runWithDispatcher({"agent", "done", "--slot", "s"}),
                  "notifying dispatcher: HTTP 404: unknown slot\n");
    const std::string down = closedUrl();
    // Calls run() directly, because runWithDispatcher would append a second --dispatcher-url for
    // the live server.
    const RunResult result = run({"agent", "done", "--slot", "s", "--dispatcher-url", down});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: notifying dispatcher: Post \"" + down + "/slot/free\": ", 0),
              0u)
        << result.err;
}

// One row of the table: an argument and either the JSON it must produce or, if refused, its quoted
// form in the message.
struct OpenedPrCase {
    std::string argument;
    std::string body;  // empty: refused with the argument quoted as below
    std::string quoted = {};
};

// Combines the dispatcher fixture with the parameter, so each row gets a fresh server and its own
// request count.
class OpenedPrNumberTest : public SlotCommandsTest,
                           public ::testing::WithParamInterface<OpenedPrCase> {};

TEST_P(OpenedPrNumberTest, ReadsTheNumberOrRefusesIt) {
    // A valid slot is needed first, since the number is looked at after the slot.
    enter("orvak-slot-3");
    const OpenedPrCase& c = GetParam();
    const RunResult result = runWithDispatcher({"agent", "opened-pr", c.argument});
    if (c.body.empty()) {
        expectFailure(result, "pr must be a positive integer, got " + c.quoted);
        // A refused number must not reach the dispatcher.
        EXPECT_EQ(dispatcher_.requestCount(), 0u);
        return;
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Fatal, as the next lines index the first request.
    ASSERT_EQ(dispatcher_.requestCount(), 1u);
    EXPECT_EQ(dispatcher_.requests()[0].path, "/slot/opened-pr");
    EXPECT_EQ(dispatcher_.requests()[0].body, c.body);
}

// Accepted forms include a base prefix ("0x10" is 16), digit separators ("1_000" is 1000) and
// trailing text ("180abc" is 180). Zero, negatives, words and a value beyond 64 bits are refused.
// The last row holds a real tab and a raw 0xFF byte; its raw string expects them as the visible
// escapes \t and \xff, with the inner quotes escaped too.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenedPrNumberTest,
    ::testing::Values(OpenedPrCase{"180", R"({"pr":180,"slot":"orvak-slot-3"})"},
                      OpenedPrCase{"0x10", R"({"pr":16,"slot":"orvak-slot-3"})"},
                      OpenedPrCase{"180abc", R"({"pr":180,"slot":"orvak-slot-3"})"},
                      OpenedPrCase{"1_000", R"({"pr":1000,"slot":"orvak-slot-3"})"},
                      OpenedPrCase{"0", "", R"("0")"}, OpenedPrCase{"abc", "", R"("abc")"},
                      OpenedPrCase{" -4", "", R"(" -4")"},
                      OpenedPrCase{"99999999999999999999", "", R"("99999999999999999999")"},
                      OpenedPrCase{"say \"hi\"\t\xff", "", R"("say \"hi\"\t\xff")"}));

TEST_F(SlotCommandsTest, OpenedPrPrintsTheRecordedNumber) {
    enter("orvak-slot-3");
    // Binary input: 0b11 is 3, and the message shows the parsed number, not the text typed.
    const RunResult result = runWithDispatcher({"agent", "opened-pr", "0b11"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "slot orvak-slot-3 recorded opened PR #3\n");
}

TEST_F(SlotCommandsTest, OpenedPrChecksArgumentsThenSlotThenNumber) {
    // The argument count is checked before anything else, so these two runs need no dispatcher
    // address.
    expectFailure(run({"agent", "opened-pr"}), "accepts 1 arg(s), received 0");
    expectFailure(run({"agent", "opened-pr", "1", "2"}), "accepts 1 arg(s), received 2");
    const std::string dir = enter("not-a-slot");
    // "abc" is no number either, but the slot message must win, which proves the slot is resolved
    // first.
    expectFailure(
        runWithDispatcher({"agent", "opened-pr", "abc"}),
        "--slot not set and could not auto-detect from path: not inside a orvak-slot-N worktree "
        "(current path: " +
            dir + ")");
    EXPECT_EQ(dispatcher_.requestCount(), 0u);
}

TEST_F(SlotCommandsTest, OpenedPrRefusalIsNotPrefixed) {
    // The HTTP refusal appears bare here, whereas `done` puts "notifying dispatcher: " in front of
    // it. A failed connection, tested below, carries that prefix for both commands.
    dispatcher_.on("POST", "/slot/opened-pr", FakeResponse::text(409, " busy "));
    // The flag stands before the positional argument, so parsing must accept either order.
    expectFailure(runWithDispatcher({"agent", "opened-pr", "--slot", "orvak-slot-9", "12"}),
                  "HTTP 409:  busy ");
    EXPECT_EQ(dispatcher_.requests().at(0).body, R"({"pr":12,"slot":"orvak-slot-9"})");

    const std::string down = closedUrl();
    const RunResult result =
        run({"agent", "opened-pr", "12", "--slot", "s", "--dispatcher-url", down});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.err.rfind("Error: notifying dispatcher: Post \"" + down + "/slot/opened-pr\": ", 0),
        0u)
        << result.err;
}

}  // namespace
}  // namespace orvak::agent
