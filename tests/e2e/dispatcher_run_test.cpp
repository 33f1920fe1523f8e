// The built program's `dispatcher run` and `dispatcher broadcast` against a fake relay, forge,
// slot listeners and Matrix homeserver, all on 127.0.0.1.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/orvak_run.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/fake_forge.h"
#include "support/fake_homeserver.h"
#include "support/fake_http_server.h"
#include "support/fake_slot_listener.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_wakeup_key.h"
#include "support/text_lines.h"
#include "trust/request_signature.h"

namespace orvak {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CommandResult;
using testing::FakeResponse;
using testing::freePort;
using testing::Stream;

// Runs the real binary in a child process whose environment points at fakes inside the test
// process, and judges it by its output, its exit status and the requests the fakes recorded. The
// fixture holds the fakes, a scratch home directory and the port, and builds the command line from
// them. start() hands back a running dispatcher, runOrvak() runs a command to its end, and
// terminate() checks an orderly stop. GoogleTest makes a new fixture object for each test, so no
// state carries over. Tests wait for a log line or a fake's record before the next step, because
// the dispatcher runs concurrently with them.
constexpr auto kStartLimit = 30s;
// An upper bound against a hang, not an expected duration: waits return as soon as the child
// exits, and the tests that care about speed measure the time themselves.
constexpr auto kExitLimit = 30s;

using orvak::testing::linesWith;

// The child is a local of the test body, so it is destroyed before the fixture's fakes and never
// outlives the servers it talks to.
class DispatcherRunE2E : public ::testing::Test {
protected:
    // The port is chosen before any child exists, because the registration body, the wakeup URL
    // and the expected log lines are all derived from it.
    DispatcherRunE2E() : port_(freePort()) {
        // Default answers that let a start and a shutdown succeed. A later on() for the same
        // method and path replaces the earlier answer, which is how tests make the deregistration
        // slow or failing.
        relay_.on("POST", "/register", FakeResponse::json(201, "{}"));
        relay_.on("DELETE", "/register", FakeResponse::json(200, "{}"));
        // Slot 1's own forge token comes from the token file the environment names.
        home_.writeFile("slot-tokens", "# per-slot tokens\norvak-slot-1=slot1-token\n", 0600);
        // The trailing newline is not part of the token: the forge is expected to see exactly
        // default-token.
        home_.writeFile("forge-token", "default-token\n", 0600);
    }

    // Shared by the long-running dispatcher and the short client commands, so both see the same
    // home directory and relay address. The advertised address is what makes the registered URL
    // equal to wakeupUrl().
    testing::ChildOptions options() const {
        testing::ChildOptions options;
        options.env = {{"HOME", home_.path()},
                       {"ORVAK_ADVERTISE_ADDR", "127.0.0.1"},
                       {"ORVAK_RELAY_URL", relay_.url()},
                       {"ORVAK_MATRIX_HOMESERVER", homeserver_.url()},
                       {"ORVAK_WAKEUP_KEY", testing::kTestWakeupKeyHex},
                       {"ORVAK_SLOT_TOKEN_FILE", home_.file("slot-tokens")}};
        // Values inherited from the developer's shell would change results: a FORGEJO_TOKEN would
        // satisfy the case that expects no token to be found, and a MATRIX_SYNC_TOKEN would start
        // a chat loop in tests that expect none.
        options.unsetEnv = {"FORGEJO_TOKEN", "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN",
                            "ORVAK_CREDENTIALS_PATH"};
        return options;
    }

    // The command line of a dispatcher with both slots (slot 1's own forge token is in the token
    // file, the default one in a file of its own).
    std::vector<std::string> runArgs() const {
        // No Matrix token is passed, so a dispatcher started with these arguments alone runs no
        // chat loop. Tests append to the list; when a single-valued flag such as --relay or
        // --state-file is repeated, the last one wins.
        return {"dispatcher",
                "run",
                "--repo",
                "o/r",
                "--relay",
                relay_.url(),
                "--port",
                std::to_string(port_),
                "--slot",
                slot1_.slotFlag(),
                "--slot",
                slot2_.slotFlag(),
                "--forgejo-url",
                forge_.url(),
                "--forgejo-token-file",
                home_.file("forge-token"),
                "--state-file",
                home_.file("state.json")};
    }

    // Hands the dispatcher a forge /claude request for `issue`, signed as the relay signs its
    // deliveries to the dispatcher; false when it is not answered 200.
    bool requestOnIssue(int issue) const {
        // The issue number is spliced into the JSON as a bare number, so 7 gives "issue":7.
        // Whichever slot is free first takes the request; the caller decides which one that is by
        // what it sent before.
        net::HttpRequest request{"POST",
                                 wakeupUrl(),
                                 {{"Content-Type", "application/json"}},
                                 R"({"event":"issue_comment","repo":"o/r","issue":)" +
                                     std::to_string(issue) +
                                     R"(,"user":"dev1","comment":"/claude go"})",
                                 {},
                                 {}};
        // Signing comes once the method, URL, headers and body are in place, and the same request
        // object is then sent.
        const trust::WakeupKey key = testing::testDispatcherKey();
        trust::signRequest(&key, request);
        const auto answer = net::HttpClient(30s).send(request);
        // The failure is recorded here, where the answer's text is at hand, and also returned, so
        // that a caller can stop with ASSERT_TRUE. The message reads the error only when there is
        // no answer at all.
        EXPECT_TRUE(answer && answer->status == 200)
            << (answer ? answer->body : answer.error().message());
        // Repeated rather than taken from the EXPECT above, which yields no value.
        return answer && answer->status == 200;
    }

    // Starts the dispatcher and waits until it serves.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
        // A function that returns a value cannot use the ASSERT macros, so a failed start is
        // recorded with ADD_FAILURE and reported as nullptr, which callers must check before using
        // the child.
        auto child = ChildProcess::start(ORVAK_BINARY, args, options());
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return nullptr;
        }
        // The newline ends the match at the full port number: with port 4100 the text is
        // "dispatcher: listening on :4100\n", which a line for port 41000 does not contain.
        const std::string ready = "dispatcher: listening on :" + std::to_string(port_) + "\n";
        // A missing ready line is recorded as a failure, but the child is still returned, so
        // nullptr means only that the process could not be started.
        EXPECT_TRUE((*child)->waitForOutput(ready, kStartLimit, Stream::Stderr))
            << (*child)->readStderr();
        return std::move(*child);
    }

    // Clients reach the dispatcher here, and the slots are told this same address in the
    // dispatcher_url field of a dispatch.
    std::string dispatcherUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The address the dispatcher registers with the relay and the one forge events are posted to.
    std::string wakeupUrl() const { return dispatcherUrl() + "/wakeup"; }

    // Blocks until the command ends, so it suits client commands and `dispatcher run` calls that
    // are expected to fail at the start, not a dispatcher that goes on serving.
    CommandResult runOrvak(const std::vector<std::string>& args) const {
        CommandResult result = testing::runCommand(ORVAK_BINARY, args, options());
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Stops the dispatcher with SIGTERM and checks the shutdown: one log line, exit status 0.
    static void terminate(ChildProcess& child) {
        // Callers with a chat loop queue a sync batch first, so that the fake homeserver is not
        // still holding a request while the process stops.
        child.signal(SIGTERM);
        const auto status = child.wait(kExitLimit);
        // An empty status means the process was still running at the limit. ASSERT leaves only
        // this function, not the calling test.
        ASSERT_TRUE(status) << child.readStderr();
        EXPECT_EQ(status->code, 0) << child.readStderr();
        // readStderr() gives the output from the start of the process, so the count covers its
        // whole life, and a second shutdown line would show up here.
        EXPECT_EQ(linesWith(child.readStderr(), "dispatcher: shutting down...").size(), 1u);
    }

    testing::TempDir home_;
    testing::FakeHttpServer relay_;
    testing::FakeForge forge_;
    // The name is part of the --slot flag and ties the slot to its line in the token file. Slot 2
    // has no line there, which lets the tests tell a slot's own token from the default one.
    testing::FakeSlotListener slot1_{"orvak-slot-1"};
    testing::FakeSlotListener slot2_{"orvak-slot-2"};
    // Syncs are answered only for this token, so a sync that succeeds proves that the dispatcher
    // found and sent the right one.
    testing::FakeHomeserver homeserver_{"@dispatcher:fake.test", "sync-token"};
    // Not const, because the test of an occupied port replaces it before building the command
    // line.
    std::uint16_t port_;
};

// One dispatcher is followed from registration to exit. The forge request comes first and keeps
// slot 1 busy, which is why the later chat request must land on slot 2; swapping the two would
// swap the expected slots and tokens.
TEST_F(DispatcherRunE2E, RoutesForgeAndChatRequestsAndDeregistersOnSigterm) {
    // HOME is the scratch directory, so the program finds this file by its own search and no token
    // flag is needed. The log must then name the orvak-dispatcher entry as the source.
    home_.writeFile(".config/orvak/credentials.json",
                    R"({"orvak-dispatcher":{"matrix_token":"sync-token"}})", 0600);
    home_.writeFile(".config/orvak/matrix-bot-token", "bot-token\n", 0600);
    // A slow deregistration leaves room for a second signal, which must change nothing.
    relay_.on("DELETE", "/register", FakeResponse::json(200, "{}"), 250ms);
    // The homeserver URL gets a trailing slash here: the log must show it as given, while the
    // syncs must still reach the fake.
    auto args = runArgs();
    args.insert(args.end(), {"--matrix-homeserver", homeserver_.url() + "/"});
    auto dispatcher = start(args);
    ASSERT_TRUE(dispatcher);

    const std::string registration = R"({"repo":"o/r","url":")" + wakeupUrl() + R"("})";
    const auto registered = relay_.requestsTo("POST", "/register");
    // Read without waiting: the dispatcher registers before it prints the listening line that
    // start() waited for.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].body, registration);
    EXPECT_EQ(registered[0].header("Content-Type"), "application/json");

    // One snapshot serves the whole block, so the positions found in it can be compared with one
    // another.
    const std::string log = dispatcher->readStderr();
    const auto registeredLine =
        log.find("dispatcher: registered wildcard with relay relay=" + relay_.url() +
                 " repo=o/r url=" + wakeupUrl() + "\n");
    const auto discoveredLine = log.find(
        "dispatcher: matrix sync token auto-discovered from credentials.json (orvak-dispatcher)\n");
    const auto startedLine =
        log.find("dispatcher: matrix sync started homeserver=" + homeserver_.url() + "/\n");
    // These checks are needed beside the order checks below: npos is the largest value of its
    // type, so a missing last line would still compare as coming after the others.
    EXPECT_NE(registeredLine, std::string::npos) << log;
    EXPECT_NE(discoveredLine, std::string::npos) << log;
    EXPECT_NE(startedLine, std::string::npos) << log;
    EXPECT_LT(registeredLine, discoveredLine) << log;
    EXPECT_LT(discoveredLine, startedLine) << log;
    const auto listening = linesWith(log, "dispatcher: listening on :");
    ASSERT_EQ(listening.size(), 1u);
    // regex_match must cover the entire line, so this also fixes the timestamp form, as in
    // "2025/01/31 09:15:00 dispatcher: listening on :4100", and rules out anything after the port.
    EXPECT_TRUE(std::regex_match(
        listening[0],
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dispatcher: listening on :\d+)")))
        << listening[0];

    // A /claude comment goes to the first free slot, with that slot's token, and is acknowledged.
    const auto answer = net::HttpClient(30s).send(testing::signedWithKey(
        testing::testDispatcherKey(),
        {"POST",
         wakeupUrl(),
         {{"Content-Type", "application/json"}},
         R"({"event":"issue_comment","repo":"o/r","issue":144,"title":"Flaky build","user":"dev1","comment":"please\n/claude fix the build"})",
         {},
         {}}));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200) << answer->body;
    ASSERT_TRUE(slot1_.waitForWakeups(1));
    // value() returns the given default when a key is absent, so a missing field shows up as a
    // failed comparison instead of an exception.
    const nlohmann::json dispatch = slot1_.wakeups().at(0);
    EXPECT_EQ(dispatch.value("event", ""), "dispatch");
    EXPECT_EQ(dispatch.value("issue", 0), 144);
    EXPECT_EQ(dispatch.value("repo", ""), "o/r");
    // The command stands on the second line of the comment. The line "please" before it and the
    // word /claude itself are dropped, which leaves "fix the build".
    EXPECT_EQ(dispatch.value("intent", ""), "fix the build");
    EXPECT_EQ(dispatch.value("forgejo_token", ""), "slot1-token");
    EXPECT_EQ(dispatch.value("dispatcher_url", ""), dispatcherUrl());
    // The bot token goes only with requests that came from chat, although the dispatcher has
    // already been given one.
    EXPECT_FALSE(dispatch.contains("matrix_bot_token"));
    ASSERT_TRUE(forge_.waitForComments(1));
    const auto ack = forge_.comments().at(0);
    EXPECT_EQ(ack.repo, "o/r");
    EXPECT_EQ(ack.issue, 144);
    // The acknowledgement is posted with the chosen slot's token, not with the default from
    // --forgejo-token-file.
    EXPECT_EQ(ack.token, "slot1-token");
    EXPECT_EQ(ack.body,
              "Picked up by **orvak-slot-1** \u2014 I'll get started on: `fix the build`");

    // A chat request goes to the other slot with the room and the bot token; other chat is ignored.
    ASSERT_TRUE(homeserver_.waitForSyncs(2)) << dispatcher->readStderr();
    // Both messages travel in one batch, with the one to ignore first. The second checks that the
    // command is matched without regard to case and that surrounding spaces go: "  !CLAUDE   tidy
    // the docs " becomes "tidy the docs".
    homeserver_.queueSync(
        testing::SyncBatch("s1")
            .message("!room:fake.test", "@alice:fake.test", "hello")
            .message("!room:fake.test", "@alice:fake.test", "  !CLAUDE   tidy the docs "));
    ASSERT_TRUE(slot2_.waitForWakeups(1)) << dispatcher->readStderr();
    const nlohmann::json chat = slot2_.wakeups().at(0);
    EXPECT_EQ(chat.value("event", ""), "dispatch");
    EXPECT_EQ(chat.value("intent", ""), "tidy the docs");
    EXPECT_EQ(chat.value("matrix_room_id", ""), "!room:fake.test");
    // The default is false, so an absent field fails the check just as a false one does.
    EXPECT_EQ(chat.value("matrix_source", false), true);
    EXPECT_EQ(chat.value("matrix_bot_token", ""), "bot-token");
    EXPECT_EQ(chat.value("user", ""), "@alice:fake.test");
    // Slot 2 has no token of its own, and the default forge token is not passed on to it.
    EXPECT_FALSE(chat.contains("forgejo_token"));
    // "hello" came earlier in the same batch, so a wakeup for it would have been made by now.
    EXPECT_EQ(slot2_.wakeups().size(), 1u);
    // Still only the acknowledgement of issue 144: a chat request leaves no comment on the forge.
    EXPECT_EQ(forge_.comments().size(), 1u);

    // The first signal deregisters with the same body and ends the process; a second one during
    // the deregistration is ignored.
    dispatcher->signal(SIGTERM);
    // Waiting for this line puts the second signal after the shutdown has begun, while the relay
    // is still holding back its answer for 250 ms.
    ASSERT_TRUE(
        dispatcher->waitForOutput("dispatcher: shutting down...", kExitLimit, Stream::Stderr));
    dispatcher->signal(SIGINT);
    homeserver_.queueSync(testing::SyncBatch("s2"));  // releases the loop's held sync at once
    const auto status = dispatcher->wait(kExitLimit);
    ASSERT_TRUE(status) << dispatcher->readStderr();
    // A SIGINT that took its default action would end the process by signal, not with status 0.
    EXPECT_EQ(status->code, 0) << dispatcher->readStderr();
    EXPECT_EQ(linesWith(dispatcher->readStderr(), "dispatcher: shutting down...").size(), 1u);
    const auto removed = relay_.requestsTo("DELETE", "/register");
    ASSERT_EQ(removed.size(), 1u);
    // The relay is given the same repository and URL that were registered at the start.
    EXPECT_EQ(removed[0].body, registration);
    EXPECT_EQ(linesWith(dispatcher->readStderr(), "deregister failed").size(), 0u);
}

TEST_F(DispatcherRunE2E, TokensComeFromTheirFilesWithoutAWarning) {
    auto args = runArgs();
    // writeFile() returns the path, so the files are created while the arguments are being built.
    // The bot token has a space before it and a newline after it; the slot must receive it without
    // either.
    args.insert(args.end(),
                {"--matrix-sync-token-file", home_.writeFile("sync-token", "sync-token\n", 0600),
                 "--matrix-bot-token-file", home_.writeFile("bot-token", " bot-from-file\n", 0600),
                 "--matrix-homeserver", homeserver_.url()});
    auto dispatcher = start(args);
    ASSERT_TRUE(dispatcher);
    // The homeserver answers syncs only with its account's token.
    ASSERT_TRUE(homeserver_.waitForSyncs(2)) << dispatcher->readStderr();

    // A chat request goes to slot 1 with the bot token of its file.
    homeserver_.queueSync(testing::SyncBatch("s1").message("!room:fake.test", "@alice:fake.test",
                                                           "!claude tidy the docs"));
    // Nothing has been dispatched yet, so the first slot is free and takes the request.
    ASSERT_TRUE(slot1_.waitForWakeups(1)) << dispatcher->readStderr();
    EXPECT_EQ(slot1_.wakeups().at(0).value("matrix_bot_token", ""), "bot-from-file");

    // Slot 2 has no token of its own: its acknowledgement is posted with the file's forge token.
    ASSERT_TRUE(requestOnIssue(7));
    // Slot 1 is still busy with the chat request, so issue 7 goes to slot 2.
    ASSERT_TRUE(slot2_.waitForWakeups(1)) << dispatcher->readStderr();
    ASSERT_TRUE(forge_.waitForComments(1)) << dispatcher->readStderr();
    EXPECT_EQ(forge_.comments().at(0).issue, 7);
    EXPECT_EQ(forge_.comments().at(0).token, "default-token");

    // The text that the command-line token warnings share; tokens read from files must not produce
    // it.
    EXPECT_EQ(linesWith(dispatcher->readStderr(), "warning: --").size(), 0u)
        << dispatcher->readStderr();
    homeserver_.queueSync(testing::SyncBatch("s2"));  // releases the loop's held sync at once
    terminate(*dispatcher);
}

TEST_F(DispatcherRunE2E, TokensOnTheCommandLineWorkWithOneWarningEach) {
    // Built from scratch, since runArgs() passes the forge token by file. There is no --relay
    // here: the address comes from ORVAK_RELAY_URL.
    std::vector<std::string> args = {
        "dispatcher", "run", "--repo", "o/r", "--port", std::to_string(port_), "--slot",
        slot1_.slotFlag(), "--slot", slot2_.slotFlag(), "--slot-token",
        "orvak-slot-1=slot1-flag-token", "--forgejo-url", forge_.url(), "--forgejo-token",
        "flag-token",
        // The flag wins over its file, which is not read.
        "--forgejo-token-file", home_.file("no-such-file"), "--matrix-sync-token", "sync-token",
        "--matrix-bot-token", "bot-from-flag", "--matrix-homeserver", homeserver_.url(),
        "--state-file", home_.file("state.json")};
    auto dispatcher = start(args);
    ASSERT_TRUE(dispatcher);
    // Two syncs show that the token from the flag was accepted and that the loop goes on after its
    // first answer.
    ASSERT_TRUE(homeserver_.waitForSyncs(2)) << dispatcher->readStderr();

    const std::string log = dispatcher->readStderr();
    const std::string shown = " can be read by other users in the process list; use ";
    // The temporary list of strings lives until the loop ends, so the reference to its elements
    // stays valid.
    for (const std::string& warning : {
             "dispatcher: warning: --slot-token on the command line" + shown + "--slot-token-file",
             "dispatcher: warning: --forgejo-token on the command line" + shown +
                 "--forgejo-token-file or FORGEJO_TOKEN",
             "dispatcher: warning: --matrix-bot-token on the command line" + shown +
                 "--matrix-bot-token-file or MATRIX_BOT_TOKEN",
             "dispatcher: warning: --matrix-sync-token on the command line" + shown +
                 "--matrix-sync-token-file or MATRIX_SYNC_TOKEN",
         }) {
        const auto lines = linesWith(log, warning);
        ASSERT_EQ(lines.size(), 1u) << warning << "\nin:\n" << log;
        // The expected text must end the line, so nothing, such as the token's value, may follow
        // the advice.
        EXPECT_EQ(lines[0].substr(lines[0].size() - warning.size()), warning);
    }
    // Four flags carry a token and four warnings are expected; --forgejo-token-file must not add a
    // fifth.
    EXPECT_EQ(linesWith(log, "warning: --").size(), 4u) << log;
    // The warnings name the flags, never the tokens.
    for (const char* token : {"slot1-flag-token", "flag-token", "bot-from-flag"}) {
        // The sync token is not in this list because its value, sync-token, is also part of the
        // flag name --matrix-sync-token, which the warning has to print.
        EXPECT_EQ(log.find(token), std::string::npos) << token;
    }

    // Slot 1's token from --slot-token wins over the token file; slot 2 has none of its own.
    ASSERT_TRUE(requestOnIssue(1));
    // Slot 1 must have the first request before the second is sent, or the two issues could not be
    // told apart by slot.
    ASSERT_TRUE(slot1_.waitForWakeups(1)) << dispatcher->readStderr();
    ASSERT_TRUE(requestOnIssue(2));
    ASSERT_TRUE(forge_.waitForComments(2)) << dispatcher->readStderr();
    // The comments are matched by issue number, so the order in which they were posted does not
    // matter.
    for (const auto& comment : forge_.comments()) {
        EXPECT_EQ(comment.token, comment.issue == 1 ? "slot1-flag-token" : "flag-token")
            << comment.issue;
    }
    homeserver_.queueSync(testing::SyncBatch("s1"));  // releases the loop's held sync at once
    terminate(*dispatcher);
}

TEST_F(DispatcherRunE2E, BroadcastReachesEverySlotThroughTheDispatcher) {
    auto dispatcher = start(runArgs());
    ASSERT_TRUE(dispatcher);
    // Holds because the scratch home has no credentials file and options() removes the variables
    // that could supply a sync token.
    EXPECT_EQ(linesWith(dispatcher->readStderr(), "matrix").size(), 0u)
        << "no Matrix loop without a token";

    const auto sent = runOrvak({"dispatcher", "broadcast", "--dispatcher-port",
                                std::to_string(port_), "--message", "hi <all>"});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // Both slots are counted as reached, and the output is a single line of JSON that scripts can
    // parse.
    EXPECT_EQ(sent.out, "{\"failed\":0,\"sent\":2}\n");
    EXPECT_EQ(sent.err, "");
    ASSERT_TRUE(slot1_.waitForWakeups(1));
    ASSERT_TRUE(slot2_.waitForWakeups(1));
    // The whole object is compared, so an extra field would fail too. No --event was given, so
    // "broadcast" is the default.
    EXPECT_EQ(slot1_.wakeups().at(0),
              (nlohmann::json{{"event", "broadcast"}, {"message", "hi <all>"}}));

    // An event given as an empty string is passed on as it is and does not fall back to the
    // default.
    const auto emptyEvent = runOrvak({"dispatcher", "broadcast", "--dispatcher-port",
                                      std::to_string(port_), "--event", "", "--message", "x"});
    EXPECT_EQ(emptyEvent.exitCode, 0) << emptyEvent.err;
    ASSERT_TRUE(slot2_.waitForWakeups(2));
    // Index 1, because index 0 still holds the first broadcast.
    EXPECT_EQ(slot2_.wakeups().at(1), (nlohmann::json{{"event", ""}, {"message", "x"}}));

    // The command sends the request even without a message; it is the dispatcher that refuses it,
    // and its answer becomes the command's error.
    const auto noMessage =
        runOrvak({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_)});
    EXPECT_EQ(noMessage.exitCode, 1);
    EXPECT_NE(
        noMessage.err.find("dispatcher returned HTTP 400: message must be a non-empty string"),
        std::string::npos)
        << noMessage.err;
    // Unchanged from the two broadcasts above, so the refused one was not delivered.
    EXPECT_EQ(slot2_.wakeups().size(), 2u);

    terminate(*dispatcher);
    EXPECT_EQ(relay_.requestsTo("DELETE", "/register").size(), 1u);
}

TEST_F(DispatcherRunE2E, FreeMarksASlotFreeThroughTheDispatcher) {
    auto args = runArgs();
    // One second is the smallest check interval the program accepts, as the flag error cases show;
    // the dispatcher must start with it.
    args.insert(args.end(), {"--slot-check-interval", "1s", "--max-busy", "8h"});
    auto dispatcher = start(args);
    ASSERT_TRUE(dispatcher);

    // Slot 2 was never given work, so this also shows that freeing a free slot succeeds.
    const auto freed = runOrvak({"dispatcher", "free", "orvak-slot-2", "--url", dispatcherUrl()});
    EXPECT_EQ(freed.exitCode, 0) << freed.err;
    EXPECT_EQ(freed.out, "slot orvak-slot-2 marked free\n");
    // The line comes from another process than the output just checked, so it is waited for and
    // not simply read.
    EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: slot orvak-slot-2 marked free\n",
                                          kStartLimit, Stream::Stderr))
        << dispatcher->readStderr();

    // Two letters of the name are swapped. The error must list the known slots and suggest the
    // nearest one.
    e2e::expectFailure(runOrvak({"dispatcher", "free", "orvak-slto-1", "--url", dispatcherUrl()}),
                       "dispatcher returned HTTP 404: unknown slot \"orvak-slto-1\"; the "
                       "dispatcher knows orvak-slot-1, orvak-slot-2; did you mean orvak-slot-1?");
    e2e::expectFailure(runOrvak({"dispatcher", "free", "orvak-slot-2", "--url",
                                 dispatcherUrl().substr(std::string("http://").size())}),
                       "invalid --url \"" + dispatcherUrl().substr(7) +
                           "\": a URL starts with http:// or https:// (did you mean \"" +
                           dispatcherUrl() + "\"?)");
    e2e::expectFailure(runOrvak({"dispatcher", "free"}), "accepts 1 arg(s), received 0");
    terminate(*dispatcher);
}

TEST_F(DispatcherRunE2E, StatusShowsTheDispatcherInTheTerminal) {
    auto dispatcher = start(runArgs());
    ASSERT_TRUE(dispatcher);
    // Leaves an entry in the activity list; the last fragment expected below would otherwise be
    // missing.
    ASSERT_EQ(runOrvak({"dispatcher", "free", "orvak-slot-2", "--url", dispatcherUrl()}).exitCode,
              0);

    const auto shown = runOrvak({"dispatcher", "status", "--url", dispatcherUrl()});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    // Fragments are compared and not the whole page, because the uptime, version and times differ
    // between runs. The slot table is one fragment, so its header, column widths and row order are
    // fixed together.
    for (const std::string line : {
             "Dispatcher for o/r · up ",
             " · relay registered · version ",
             "\nSlots\nSLOT          STATE  WORKING ON  REQUESTER  PULL REQUEST  FOR  INTENT\n"
             "orvak-slot-1  free   —           —          —             —    —\n"
             "orvak-slot-2  free   —           —          —             —    —\n",
             "\nQueue (0)\nNothing is waiting.\n",
             "\nRecent activity\nTIME ",
             "  freed  orvak-slot-2  —        —\n",
         }) {
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\nin:\n" << shown.out;
    }
    // Not a terminal: no colour.
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    terminate(*dispatcher);

    // The same command again, now that nothing serves the port: it must fail with an empty stdout
    // instead of a partial page.
    const auto gone = runOrvak({"dispatcher", "status", "--url", dispatcherUrl()});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.out, "");
    // The match stops after the URL, which leaves the system's own wording of the connection error
    // open.
    EXPECT_NE(
        gone.err.find("\nreading dispatcher status: Get \"" + dispatcherUrl() + "/status\": "),
        std::string::npos)
        << gone.err;
}

TEST_F(DispatcherRunE2E, SigtermEndsAHeldChatSyncAndASlowSlotCallAtOnce) {
    // The homeserver holds each sync as long as asked (8 s); the slots answer after 20 s.
    slot1_.setDelay(20s);
    slot2_.setDelay(20s);
    auto args = runArgs();
    args.insert(args.end(),
                {"--matrix-sync-token", "sync-token", "--matrix-homeserver", homeserver_.url()});
    auto dispatcher = start(args);
    ASSERT_TRUE(dispatcher);
    ASSERT_TRUE(homeserver_.waitForSyncs(2)) << dispatcher->readStderr();
    // A request whose handler waits on a slot: the shutdown cuts it short, so it is answered 503
    // for the relay to deliver it again.
    int answered = 0;
    // The call blocks until the dispatcher answers, so it needs its own thread while the test
    // sends the signal. -1 stands for no HTTP answer at all, which differs from the expected 503.
    std::thread request([this, &answered] {
        const auto response = net::HttpClient(30s).send(testing::signedWithKey(
            testing::testDispatcherKey(),
            {"POST",
             wakeupUrl(),
             {{"Content-Type", "application/json"}},
             R"({"event":"issue_comment","repo":"o/r","issue":5,"user":"dev1","comment":"/claude go"})",
             {},
             {}}));
        answered = response ? response->status : -1;
    });
    const auto asked = std::chrono::steady_clock::now() + 10s;
    // A health check on either slot shows that the handler is now waiting for a slot. Signalling
    // earlier could stop the dispatcher before the request arrived, and the test would prove
    // nothing. The deadline keeps a failure from looping forever.
    while (slot1_.healthChecks() + slot2_.healthChecks() == 0 &&
           std::chrono::steady_clock::now() < asked) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(slot1_.healthChecks() + slot2_.healthChecks(), 0u) << dispatcher->readStderr();

    // Taken before the signal, so the measured time covers the whole shutdown.
    const auto signalled = std::chrono::steady_clock::now();
    dispatcher->signal(SIGTERM);
    const auto status = dispatcher->wait(kExitLimit);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // Joined before answered is read, so the thread's write has finished.
    request.join();
    ASSERT_TRUE(status) << dispatcher->readStderr();
    EXPECT_EQ(status->code, 0) << dispatcher->readStderr();
    // Three seconds is well below both the 8 s sync and the 20 s slot delay, so passing means that
    // both waits were cut short and not sat out.
    EXPECT_LT(took, 3s) << "the dispatcher exits within 1 s of SIGTERM";
    EXPECT_EQ(answered, 503);
    // The request never reached a slot as a dispatch, so nothing may be acknowledged.
    EXPECT_TRUE(forge_.comments().empty());
    // A sync broken off by the shutdown is not to be logged as a failure.
    EXPECT_EQ(linesWith(dispatcher->readStderr(), "sync error").size(), 0u)
        << dispatcher->readStderr();
}

// A slow relay holds up only the deregistration: the server stops taking requests at once.
TEST_F(DispatcherRunE2E, ASlowDeregistrationDoesNotKeepTheServerOpen) {
    // The 3 s delay is longer than the 2 s limits below, so waiting for the relay's answer would
    // fail the test.
    relay_.on("DELETE", "/register", FakeResponse::json(200, "{}"), 3s);
    auto dispatcher = start(runArgs());
    ASSERT_TRUE(dispatcher);
    dispatcher->signal(SIGTERM);
    ASSERT_TRUE(
        dispatcher->waitForOutput("dispatcher: shutting down...", kExitLimit, Stream::Stderr));
    // Counted from the moment the shutdown line was seen, a little after the signal itself.
    const auto signalled = std::chrono::steady_clock::now();
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() - signalled < 10s) {
        // An HTTP answer means the server is still open; only a failed call ends the loop. A
        // single try is limited to 1 s, so a stalled connection cannot use up the whole 10 s.
        refused = !net::HttpClient(1s).get(dispatcherUrl() + "/healthz");
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s)
        << "the server stops taking requests within 1 s of SIGTERM";
    const auto status = dispatcher->wait(kExitLimit);
    ASSERT_TRUE(status) << dispatcher->readStderr();
    // Still measured from the same start, so closing the port and ending the process share one
    // limit of 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s)
        << "the process too is gone within 1 s, the relay's answer or not";
    EXPECT_EQ(status->code, 0) << dispatcher->readStderr();
    // The request did go out, although its answer was not waited for.
    EXPECT_EQ(relay_.requestsTo("DELETE", "/register").size(), 1u);
}

TEST_F(DispatcherRunE2E, DeregistrationFailureIsLoggedAndShutdownSucceeds) {
    // Replaces the fixture's successful answer. Both the status and the body must appear in the
    // log line.
    relay_.on("DELETE", "/register", FakeResponse::text(500, "gone"));
    auto dispatcher = start(runArgs());
    ASSERT_TRUE(dispatcher);
    // Includes the check for exit status 0, so a relay that refuses the deregistration does not
    // turn the stop into a failure.
    terminate(*dispatcher);
    EXPECT_EQ(linesWith(dispatcher->readStderr(),
                        "dispatcher: deregister failed: relay returned HTTP 500: gone")
                  .size(),
              1u)
        << dispatcher->readStderr();
}

TEST_F(DispatcherRunE2E, FlagErrorsComeBeforeAnyNetworkActivity) {
    const std::string slot = slot1_.slotFlag();
    // A file that holds only a newline counts as empty, since the newline is stripped before the
    // check.
    const std::string emptyFile = home_.writeFile("empty-token", "\n", 0600);
    struct Case {
        std::vector<std::string> flags;
        std::string message;
    };
    // A case must pass the checks that come before the one it is about: the two Matrix cases name
    // a readable forge token file, because a missing forge token is reported first. The
    // --slot-token cases use the value fj_secret, which their messages leave out.
    const std::vector<Case> cases = {
        {{}, "at least one --slot is required"},
        {{"--slot", "slot-1"}, R"(invalid --slot "slot-1": expected name=URL)"},
        {{"--slot", "=http://127.0.0.1:19999"},
         R"(invalid --slot "=http://127.0.0.1:19999": expected name=URL)"},
        {{"--slot", slot, "--slot-token", "slot-9=fj_secret"},
         R"(--slot-token for "slot-9": no --slot named "slot-9")"},
        {{"--slot", slot, "--slot-token", "fj_secret"},
         "invalid --slot-token: expected name=token (the value is not shown)"},
        {{"--slot", slot, "--slot-token-file", "/nonexistent/tokens"},
         "--slot-token-file: open /nonexistent/tokens: no such file or directory"},
        {{"--slot", slot, "--slot-check-interval", "500ms"},
         R"(invalid --slot-check-interval "500ms": must be at least 1s)"},
        {{"--slot", slot, "--slot-lost-after", "soon"},
         R"(invalid --slot-lost-after "soon": expected a duration such as 30s, 10m or 8h)"},
        {{"--slot", slot, "--max-busy", "-8h"},
         R"(invalid --max-busy "-8h": expected a duration such as 30s, 10m or 8h)"},
        {{"--slot", slot},
         "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
         "--forgejo-token-file or FORGEJO_TOKEN, or configure tea)"},
        {{"--slot", slot, "--forgejo-token-file", "/nonexistent/token"},
         "--forgejo-token-file: open /nonexistent/token: no such file or directory"},
        {{"--slot", slot, "--forgejo-token-file", home_.file("forge-token"),
          "--matrix-bot-token-file", emptyFile},
         "--matrix-bot-token-file " + emptyFile + " is empty"},
        {{"--slot", slot, "--forgejo-token-file", home_.file("forge-token"),
          "--matrix-sync-token-file", emptyFile},
         "--matrix-sync-token-file " + emptyFile + " is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"dispatcher",          "run",           "--port",
                                         std::to_string(port_), "--forgejo-url", forge_.url()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        e2e::expectFailure(runOrvak(args), c.message);
    }
    // options() gives the program a working relay address, so a start that got past the flag
    // checks would have registered there.
    EXPECT_EQ(relay_.requestCount(), 0u);
    EXPECT_EQ(slot1_.healthChecks(), 0u);
    EXPECT_TRUE(forge_.server().requests().empty());
}

TEST_F(DispatcherRunE2E, UnreachableRelayAtStartEndsTheCommand) {
    // Nothing listens on this port, so the connection is refused at once.
    const std::string deadRelay = "http://127.0.0.1:" + std::to_string(freePort());
    auto args = runArgs();
    args.insert(args.end(), {"--relay", deadRelay});
    const auto result = runOrvak(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string message = "registering with relay: Post \"" + deadRelay + "/register\": ";
    // rfind with position 0 tests only the start of the text, so this asks that stderr begin with
    // the message.
    EXPECT_EQ(result.err.rfind("Error: " + message, 0), 0u) << result.err;
    // The message is printed twice, and only its first appearance carries the "Error: " prefix.
    EXPECT_EQ(linesWith(result.err, message).size(), 2u) << result.err;
    // The listening line is printed only after a successful registration.
    EXPECT_EQ(linesWith(result.err, "dispatcher: listening").size(), 0u) << result.err;
}

TEST_F(DispatcherRunE2E, PortInUseIsReportedWithTheServerError) {
    // A real server that holds its port for the whole test; runArgs() picks up the changed port_
    // in the call below.
    const testing::FakeHttpServer occupant;
    port_ = occupant.port();
    const auto result = runOrvak(runArgs());
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The dispatcher binds all addresses, so a listener on loopback alone is enough to clash with
    // it.
    const std::string message =
        "listen tcp 0.0.0.0:" + std::to_string(port_) + ": bind: address already in use";
    EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
    EXPECT_EQ(relay_.requestCount(), 0u) << "nothing registered for a port it cannot have";
}

TEST_F(DispatcherRunE2E, StateFileThatCannotBeWrittenStopsTheStart) {
    // A plain file stands where the state file's directory would have to be, so creating the
    // directory fails whatever the user's permissions are.
    home_.writeFile("blocker", "");
    const std::string state = home_.file("blocker/state.json");
    auto args = runArgs();
    args.insert(args.end(), {"--state-file", state});
    const auto result = runOrvak(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // The message names the state file asked for and then the directory that could not be made.
    const std::string message =
        "state file " + state + ": mkdir " + home_.file("blocker") + ": not a directory";
    EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
    // The state file is tried before the relay is contacted, so a start that fails here leaves no
    // registration behind.
    EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(DispatcherRunE2E, BroadcastWithoutDispatcherFails) {
    // No dispatcher was started in this test, so the port has no listener.
    const auto result =
        runOrvak({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_)});
    const std::string message =
        "posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(port_) +
        "/broadcast\": ";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: " + message, 0), 0u) << result.err;
    EXPECT_EQ(linesWith(result.err, message).size(), 2u) << result.err;
}

}  // namespace
}  // namespace orvak
