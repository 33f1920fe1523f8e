// The relay's HTTP interface over real connections.

#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "relay_harness.h"
#include "support/fake_http_server.h"

namespace orvak::relay {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using test::loadSample;

// Given both to the relay and to the code that signs the samples; the two must agree or a webhook
// is answered with 401.
constexpr const char* kSecret = "webhook-secret";

// Each test gets a fresh listener and a fresh directory, and builds its relay as a local variable.
// The relay is therefore destroyed before the listener it sends to and the directory that holds
// its state.
class ServiceTest : public ::testing::Test {
protected:
    // The default is a listener that accepts every wakeup. A test that needs it to fail calls on()
    // again for the same route.
    ServiceTest() { listener_.on("POST", "/wakeup", FakeResponse::text(200, "")); }

    // `extra` is raw JSON spliced in before "url", so a non-empty value has to end with a comma:
    // `"issue":12,` gives {"repo":"sample/app","issue":12,"url":"…/wakeup"}. Left empty, the
    // registration names neither an issue nor a branch.
    std::string registration(const std::string& extra = "") const {
        return R"({"repo":"sample/app",)" + extra + R"("url":")" + listener_.url() + R"(/wakeup"})";
    }

    FakeHttpServer listener_;
    // Relays opened one after the other with serviceOptions(dir_, …) share one state file, which
    // is how a test plays a restart.
    orvak::testing::TempDir dir_;
};

// The token is spelled out here and must stay equal to test::kRegisterToken, which the relay is
// configured with; otherwise these requests get 401.
const net::HttpHeaders kAuthorized = {{"Content-Type", "application/json"},
                                      {"Authorization", "Bearer register-token"}};

TEST_F(ServiceTest, RegisterAndDeregisterAreIdempotent) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    const net::HttpHeaders& json = kAuthorized;
    // The same body is posted twice. The first answer says it was added, the second that it was
    // already there, and both have status 200.
    for (const char* answer : {"registered\n", "refreshed\n"}) {
        const auto added = relay.send("POST", "/register", registration(R"("issue":12,)"), json);
        EXPECT_EQ(added.status, 200);
        EXPECT_EQ(added.body, answer);
    }
    // Reads the registry directly, to show that the refresh did not add a second entry.
    EXPECT_EQ(relay.service().registry().list().size(), 1u);
    const auto removed = relay.send("DELETE", "/register", registration(R"("issue":12,)"), json);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, "deregistered\n");
    // Removing what is already gone is still a success, so a listener may repeat its DELETE; just
    // the text tells the two cases apart.
    const auto again = relay.send("DELETE", "/register", registration(R"("issue":12,)"), json);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "not registered\n");
    EXPECT_TRUE(relay.service().registry().list().empty());
}

TEST_F(ServiceTest, MalformedRegistrationsAreRefused) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    // The issue is a string where a number is needed. The url is missing too, but the type error
    // is the one reported.
    const auto bad =
        relay.send("POST", "/register", R"({"repo":"sample/app","issue":"12"})", kAuthorized);
    EXPECT_EQ(bad.status, 400);
    // The text follows the wording of Go's JSON decoder and is compared whole, so a change to any
    // part of the message breaks this test.
    EXPECT_EQ(bad.body,
              "invalid registration: json: cannot unmarshal string into Go struct field .issue of "
              "type int64\n");
    // Valid JSON without a repo or url: DELETE checks its body as POST does, instead of answering
    // "not registered".
    EXPECT_EQ(relay.send("DELETE", "/register", "{}", kAuthorized).status, 400);
    // Sent without a token, yet the answer is 405 and not 401: a wrong method is refused before
    // the token matters.
    EXPECT_EQ(relay.send("GET", "/register", "").status, 405);
    // One byte over the limit. Blanks alone are not valid JSON either, so 413 instead of 400 shows
    // that the size is judged before the body is parsed.
    EXPECT_EQ(
        relay.send("POST", "/register", std::string(kMaxRegistrationBytes + 1, ' '), kAuthorized)
            .status,
        413);
}

// Covers near misses of the token for both methods, then a relay with no token configured, which
// takes registrations from anyone.
TEST_F(ServiceTest, RegistrationsNeedTheToken) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    struct Case {
        const char* name;
        net::HttpHeaders headers;
        int status;
    };
    // The accepted cases build on each other: POST registers and then refreshes, DELETE
    // deregisters and then finds nothing. All four answer 200, so the order of the methods does
    // not disturb the expected statuses.
    for (const auto& method : {"POST", "DELETE"}) {
        for (const auto& c : std::vector<Case>{
                 {"none", {}, 401},
                 {"wrong token", {{"Authorization", "Bearer register-tokeN"}}, 401},
                 {"longer token", {{"Authorization", "Bearer register-token2"}}, 401},
                 {"other scheme", {{"Authorization", "token register-token"}}, 401},
                 {"empty bearer", {{"Authorization", "Bearer "}}, 401},
                 {"right token", {{"Authorization", "Bearer register-token"}}, 200},
                 {"scheme in lower case", {{"Authorization", "bearer register-token"}}, 200},
             }) {
            SCOPED_TRACE(std::string(method) + " " + c.name);
            const auto response = relay.send(method, "/register", registration(), c.headers);
            EXPECT_EQ(response.status, c.status);
            // A 401 has to name the scheme the client should use, hence the check of the
            // WWW-Authenticate header.
            if (c.status == 401) {
                EXPECT_EQ(response.body, "unauthorized\n");
                EXPECT_EQ(response.header("WWW-Authenticate"), "Bearer");
            }
        }
    }
    // Five refused cases for each of two methods make 10.
    EXPECT_EQ(relay.stats()["unauthorized_registrations"], 10);
    auto open = test::serviceOptions(dir_, kSecret);
    open.registerToken.clear();
    // The first relay is still running on the default state file, so the second one needs a file
    // of its own.
    open.stateFile = dir_.file("open/relay-state.json");
    test::ServedRelay openRelay(open);
    EXPECT_EQ(openRelay.send("POST", "/register", registration()).status, 200)
        << "without a token registration is open";
}

TEST_F(ServiceTest, AListenerRegisteringAgainGetsWhatWaitsForItAtOnce) {
    auto options = test::serviceOptions(dir_, kSecret);
    // Far longer than the 10 seconds eventually() waits, so a second attempt seen within the test
    // can come from the new registration and not from the retry timer.
    options.fanout.backoff = {std::chrono::minutes(5)};
    test::ServedRelay relay(options);
    listener_.on("POST", "/wakeup", FakeResponse::text(502, "restarting"));
    relay.registerListener(registration());
    ASSERT_EQ(relay.deliver(loadSample("issue_comment-created-on-issue"), kSecret).status, 202);
    // The failed attempt must be counted before the listener is switched to 200; otherwise the
    // first attempt might succeed and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return relay.stats()["retried"] == 1; }));
    listener_.on("POST", "/wakeup", FakeResponse::text(200, ""));
    relay.registerListener(registration());
    ASSERT_TRUE(test::eventually([&] { return relay.stats()["delivered"] == 1; }));
    // One request answered with 502 and one answered with 200.
    EXPECT_EQ(listener_.requestCount(), 2u);
}

TEST_F(ServiceTest, AWebhookThatCannotBeStoredIsRefusedNotDropped) {
    auto options = test::serviceOptions(dir_, kSecret);
    // With room for a single byte, any wakeup is too large to be queued for the listener.
    options.fanout.maxBytesPerTarget = 1;
    test::ServedRelay relay(options);
    relay.registerListener(registration());
    auto sample = loadSample("issue_comment-created-on-issue");
    const auto refused = relay.deliver(sample, kSecret);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many pending deliveries\n");
    EXPECT_EQ(relay.stats()["refused"]["store_full"], 1);
    EXPECT_EQ(relay.stats()["accepted"], 0);
    EXPECT_EQ(relay.deliver(sample, kSecret).status, 503)
        << "the same delivery may come again: it is not taken for a duplicate";
    EXPECT_EQ(listener_.requestCount(), 0u);
}

TEST_F(ServiceTest, AFailedCommitRefusesOnlyItsOwnWebhooks) {
    auto options = test::serviceOptions(dir_, kSecret);
    // Declared before the relay, because the hook below refers to it for as long as the relay
    // lives.
    std::atomic<int> failing{0};  // commits still to fail
    // Fails one commit for each unit in `failing`. fetch_sub returns the old value, so if two
    // commits both see 1, one gets 1 and fails while the other gets 0 and passes. The count may
    // then be -1, and the load() in front keeps later commits from lowering it further.
    options.beforeStoreCommit = [&failing]() -> Result<void> {
        if (failing.load() > 0 && failing.fetch_sub(1) > 0) return fail("disk I/O error");
        return ok();
    };
    test::ServedRelay relay(options);
    relay.registerListener(registration());
    auto sample = loadSample("issue_comment-created-on-issue");
    // Set after the listener has registered, so that the failure is not spent on storing the
    // registration.
    failing = 1;
    constexpr int kWebhooks = 8;
    // Each sender writes its own element and the vector is not resized meanwhile, so no lock is
    // needed; the results are read after the threads are joined.
    std::vector<int> statuses(kWebhooks);
    std::vector<std::thread> senders;
    for (int i = 0; i < kWebhooks; ++i) {
        senders.emplace_back([&, i] {
            auto mine = sample;
            mine.delivery = fmt::format("commit-{}", i);
            // Webhooks of their own: the relay takes a body it accepted before for a repeat.
            mine.body.insert(1, fmt::format("\"test_webhook\":{},", i));
            statuses[i] = relay.deliver(mine, kSecret).status;
        });
    }
    for (auto& sender : senders) sender.join();
    std::set<std::string> accepted;
    int refused = 0;
    for (int i = 0; i < kWebhooks; ++i) {
        // Which webhooks are refused depends on timing, so the test accepts either status and
        // records what each sender was told.
        EXPECT_TRUE(statuses[i] == 202 || statuses[i] == 503) << statuses[i];
        if (statuses[i] == 202) accepted.insert(fmt::format("commit-{}", i));
        if (statuses[i] == 503) ++refused;
    }
    // The test leaves room for one failed commit to refuse several webhooks at once, so it asks
    // for at least one refusal and then compares the counter with the exact number seen.
    EXPECT_GE(refused, 1);
    EXPECT_EQ(relay.stats()["refused"]["store_error"], refused);
    // The relay serves on: a refused webhook sent again is stored and delivered.
    ASSERT_EQ(relay.deliver(sample, kSecret).status, 202);
    // The unaltered sample has a delivery id and body that none of the senders used, so it counts
    // as one more accepted webhook.
    accepted.insert(sample.delivery);
    ASSERT_TRUE(test::eventually([&] { return relay.stats()["delivered"] == accepted.size(); }));
    std::set<std::string> delivered;
    for (const auto& request : listener_.requests()) {
        delivered.insert(request.header("X-Forgejo-Delivery"));
    }
    // Equal sets mean that each webhook answered with 202 arrived and none answered with 503 did.
    // The set would hide a webhook sent twice, which the request count after it rules out.
    EXPECT_EQ(delivered, accepted);
    EXPECT_EQ(listener_.requestCount(), accepted.size());
}

TEST_F(ServiceTest, DeliveriesLeftInAnOlderStoreAreDelivered) {
    auto options = test::serviceOptions(dir_, kSecret);
    // The file is written for the sake of its directory: sqlite3_open creates a missing database
    // file but not a missing directory.
    dir_.writeFile("state/.keep", "");
    {
        sqlite3* db = nullptr;
        // storePathFor turns the configured state file into the path of the database, so the old
        // store lies where the relay will look for it.
        ASSERT_EQ(sqlite3_open(storePathFor(options.stateFile).c_str(), &db), SQLITE_OK);
        const auto sql = test::version1Store(listener_.url() + "/wakeup");
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the relay opens the same file, so that this connection can hold no lock on
        // it.
        sqlite3_close(db);
    }
    test::ServedRelay relay(options);
    // Of the three deliveries left in the store, one is addressed to this listener. It registered
    // nothing here, so the delivery goes out to the target kept in the store.
    ASSERT_TRUE(listener_.waitForRequests(1, std::chrono::seconds(10)));
    const auto request = listener_.requests().at(0);
    EXPECT_EQ(request.body, "two");
    EXPECT_EQ(request.header("X-Forgejo-Delivery"), "d-2");
    EXPECT_EQ(relay.stats()["resumed"], 3);
}

TEST_F(ServiceTest, WebhookSignaturesAreChecked) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    relay.registerListener(registration());
    auto sample = loadSample("issue_comment-created-on-issue");
    // `sendHeader` separates a header that is absent from one that is present but empty; both must
    // give the same answer.
    struct Case {
        const char* name;
        std::string signature;
        bool sendHeader;
        int status;
        const char* body;
    };
    // Starts after the relay is up and the listener registered, so that the line count below
    // concerns the refusals.
    LogCapture log;
    for (const auto& c : std::vector<Case>{
             {"missing", "", false, 401, "missing signature\n"},
             {"empty", "", true, 401, "missing signature\n"},
             {"wrong secret", signBody("other", sample.body), true, 401, "invalid signature\n"},
             {"other body", signBody(kSecret, sample.body + " "), true, 401, "invalid signature\n"},
         }) {
        SCOPED_TRACE(c.name);
        // Built by hand because forgeHeaders lists a signature header in every case and signs the
        // sample's own body.
        net::HttpHeaders headers = {{"X-Forgejo-Event", sample.event},
                                    {"X-Forgejo-Delivery", c.name}};
        if (c.sendHeader) headers.emplace_back("X-Forgejo-Signature", c.signature);
        const auto response = relay.send("POST", "/forgejo", sample.body, headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    // Four refusals for two reasons give two lines, in the order in which the reasons first
    // occurred.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << "one line per reason within a minute: " << log.text();
    for (const auto& [line, reason] :
         {std::pair{lines[0], "missing signature"}, std::pair{lines[1], "invalid signature"}}) {
        EXPECT_NE(line.find("relay: refused webhook from 127.0.0.1:"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(": ") + reason), std::string::npos) << line;
    }
    EXPECT_EQ(listener_.requestCount(), 0u);
    // The same body, now signed correctly, is accepted: the refused attempts did not mark it as a
    // duplicate.
    const auto signedOne = relay.deliver(sample, kSecret);
    EXPECT_EQ(signedOne.status, 202);
    ASSERT_TRUE(listener_.waitForRequests(1));
    const auto stats = relay.stats();
    // Four refused webhooks and one accepted; the registration is not counted.
    EXPECT_EQ(stats["received"], 5);
    EXPECT_EQ(stats["refused"]["missing_signature"], 2);
    EXPECT_EQ(stats["refused"]["bad_signature"], 2);
}

// An empty secret turns the signature check off; forgeHeaders then sends an empty signature
// header, which would get 401 if a secret were set.
TEST_F(ServiceTest, WithoutASecretUnsignedWebhooksAreAccepted) {
    test::ServedRelay relay(test::serviceOptions(dir_, ""));
    relay.registerListener(registration());
    EXPECT_EQ(relay.deliver(loadSample("pull_request-closed-merged"), "").status, 202);
    ASSERT_TRUE(listener_.waitForRequests(1));
    // The listener receives a short message made by the relay, not the webhook's own body. It is
    // compared whole, so this fixes the names and the order of its fields.
    EXPECT_EQ(
        listener_.requests()[0].body,
        R"({"event":"pull_request_closed","repo":"sample/app","issue":12,"title":"Fix blank login page",)"
        R"("user":"bob","status":"merged"})");
}

TEST_F(ServiceTest, OversizedWebhooksAreRefused) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    const std::string body(kMaxWebhookBytes + 1, ' ');
    // The signature is right for the oversized body, so the refusal is due to its size alone.
    const net::HttpHeaders headers = {{"X-Forgejo-Event", "issue_comment"},
                                      {"X-Forgejo-Signature", signBody(kSecret, body)}};
    const auto response = relay.send("POST", "/forgejo", body, headers);
    EXPECT_EQ(response.status, 413);
}

TEST_F(ServiceTest, RoutesThatTakeNoBodyRefuseALargeOneAndServeOn) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    for (const char* path : {"/healthz", "/stats"}) {
        // 1 << 20 is 1,048,576 bytes. The small GET that follows shows that the relay still
        // answers after refusing the large body.
        EXPECT_EQ(relay.send("POST", path, std::string(1 << 20, 'x')).status, 413) << path;
        EXPECT_EQ(relay.send("GET", path, std::string(100, 'x')).status, 200) << path;
    }
}

// The relay recognises a repeat in two ways with different answers: "duplicate delivery" for a
// known delivery id, "duplicate" for a known body under another id.
TEST_F(ServiceTest, ARepeatedWebhookIsAnsweredButNotSentAgainWhateverItsDeliveryHeader) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    relay.registerListener(registration());
    const auto sample = loadSample("action_run_failure");
    EXPECT_EQ(relay.deliver(sample, kSecret).status, 202);
    const auto again = relay.deliver(sample, kSecret);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "duplicate delivery\n");
    ASSERT_TRUE(listener_.waitForRequests(1));
    // The delivery header is not signed: a captured webhook sent again with a new one, or with
    // none, is still the webhook accepted before.
    struct Case {
        const char* name;
        const char* delivery;
    };
    // An empty delivery id goes out as an empty header, since forgeHeaders lists the header
    // whatever its value.
    for (const auto& c : std::vector<Case>{{"new delivery id", "a-new-uuid"}, {"no header", ""}}) {
        SCOPED_TRACE(c.name);
        auto replayed = sample;
        replayed.delivery = c.delivery;
        const auto response = relay.deliver(replayed, kSecret);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "duplicate\n");
    }
    // A webhook of its own (another body) still goes out.
    auto other = sample;
    // Position 1 is just behind the opening brace, so the new field keeps the body valid JSON
    // while making it differ from the first one.
    other.body.insert(1, "\"test_webhook\":2,");
    other.delivery = "another-uuid";
    EXPECT_EQ(relay.deliver(other, kSecret).status, 202);
    ASSERT_TRUE(listener_.waitForRequests(2));
    // One repeat under the same id and two replays under changed ids.
    EXPECT_EQ(relay.stats()["duplicates"], 3);
    // Once nothing is pending, a wrongly queued repeat would already have reached the listener, so
    // the count after this can be trusted to be final.
    EXPECT_TRUE(test::eventually([&] { return relay.stats()["pending"] == 0; }));
    EXPECT_EQ(listener_.requestCount(), 2u);
}

TEST_F(ServiceTest, ARestartForgetsNoDeliveryIdOfAnAcceptedWebhook) {
    const auto sample = loadSample("action_run_failure");
    {
        // The block ends this relay, shutdown included, before the next one opens the same state
        // file.
        test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
        relay.registerListener(registration());
        ASSERT_EQ(relay.deliver(sample, kSecret).status, 202);
        // Delivered and done with: nothing pending is sent again after the restart.
        ASSERT_TRUE(test::eventually([&] { return relay.stats()["delivered"] == 1; }));
    }
    test::ServedRelay restarted(test::serviceOptions(dir_, kSecret));
    auto again = sample;  // the same delivery, its body changed on the way
    // With a different body, the delivery id is the one thing left to recognise it by; the answer
    // "duplicate delivery" shows that the id outlived the restart.
    again.body.insert(1, "\"test_webhook\":1,");
    const auto response = restarted.deliver(again, kSecret);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "duplicate delivery\n");
    EXPECT_EQ(listener_.requestCount(), 1u);
}

// Four registrations cover a whole repository, one issue, one branch and another repository. The
// comment on the pull request goes to the first two, the comment on issue 7 to the first, and the
// action run to the first and third: 2 + 1 + 2 = 5 deliveries.
TEST_F(ServiceTest, EventsReachOnlyTheRegistrationsTheyMatch) {
    FakeHttpServer issueListener;
    FakeHttpServer branchListener;
    FakeHttpServer otherRepo;
    for (auto* server : {&issueListener, &branchListener, &otherRepo}) {
        server->on("POST", "/wakeup", FakeResponse::text(200, ""));
    }
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    relay.registerListener(registration());
    relay.registerListener(R"({"repo":"sample/app","issue":12,"url":")" + issueListener.url() +
                           R"(/wakeup"})");
    relay.registerListener(R"({"repo":"sample/app","branch":"main","url":")" +
                           branchListener.url() + R"(/wakeup"})");
    relay.registerListener(R"({"repo":"sample/other","url":")" + otherRepo.url() + R"(/wakeup"})");

    for (const char* name : {"issue_comment-created-on-pull", "issue_comment-created-on-issue",
                             "action_run_success", "pull_request-opened", "issue_comment-edited"}) {
        const auto response = relay.deliver(loadSample(name), kSecret);
        // Accepted webhooks answer 202 and ignored ones 200, so anything below 300 will do here;
        // the counters at the end tell them apart.
        EXPECT_LT(response.status, 300) << name;
    }
    ASSERT_TRUE(listener_.waitForRequests(3));
    ASSERT_TRUE(issueListener.waitForRequests(1));
    ASSERT_TRUE(branchListener.waitForRequests(1));
    // Waits for the total before comparing exact counts, so that no delivery is still on its way.
    ASSERT_TRUE(test::eventually([&] { return relay.stats()["delivered"] == 5; }));
    EXPECT_EQ(listener_.requestCount(), 3u);
    // A find() result of 0 means that the body begins with this text; the rest, such as the title,
    // is left open.
    EXPECT_EQ(issueListener.requests().at(0).body.find(
                  R"({"event":"issue_comment","repo":"sample/app","issue":12,)"),
              0u);
    EXPECT_EQ(branchListener.requests().at(0).body.find(R"({"event":"action_run",)"), 0u);
    EXPECT_EQ(otherRepo.requestCount(), 0u);
    const auto stats = relay.stats();
    EXPECT_EQ(stats["accepted"], 3);
    // The opened pull request and the edited comment are not events the relay delivers.
    EXPECT_EQ(stats["ignored"], 2);
    EXPECT_EQ(stats["registrations"], 4);
}

TEST_F(ServiceTest, WebhooksNotDeliveredAreCountedAndLoggedWithTheirReason) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    // The listener is registered for another repository, so a valid comment in sample/app finds
    // nobody to go to.
    relay.registerListener(R"({"repo":"sample/other","url":")" + listener_.url() + R"(/wakeup"})");
    const auto comment = loadSample("issue_comment-created-on-issue");
    struct Case {
        const char* reason;
        test::Sample sample;
        const char* answer;
    };
    // The "push" case has an empty JSON object as its body and is still answered as ignored, so an
    // unknown event is settled before the payload's fields are needed.
    for (const auto& c : std::vector<Case>{
             {"no_event_header", {"", "d-1", comment.body}, "no X-Forgejo-Event header"},
             {"unknown_event",
              {"push", "d-2", "{}"},
              R"(event "push" is not one the relay delivers)"},
             {"other_action", loadSample("issue_comment-edited"),
              "issue_comment with an action the relay does not deliver"},
             {"no_listener", comment, "no listener is registered for issue_comment sample/app#7"},
         }) {
        SCOPED_TRACE(c.reason);
        // A new capture for each case, so that each reason is expected to log exactly one line of
        // its own.
        LogCapture log;
        for (int i = 0; i < 3; ++i) {
            auto sample = c.sample;
            // The ids differ but the body stays the same. Each try is still answered as ignored
            // and not as a duplicate, because the relay remembers accepted webhooks and not
            // ignored ones.
            sample.delivery += std::to_string(i);
            const auto response = relay.deliver(sample, kSecret);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, std::string("ignored: ") + c.answer + "\n");
        }
        EXPECT_EQ(relay.stats()["ignored_by_reason"][c.reason], 3);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << "a repeated reason is logged once a minute: " << log.text();
        EXPECT_NE(lines[0].find("relay: ignored webhook from 127.0.0.1:"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find(std::string(": ") + c.answer), std::string::npos) << lines[0];
    }
    // Four reasons with three webhooks each.
    EXPECT_EQ(relay.stats()["ignored"], 12);
    EXPECT_EQ(listener_.requestCount(), 0u);
}

TEST_F(ServiceTest, AMalformedPayloadIsRefused) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    // The action is one the relay delivers, so the payload is read further and found to lack its
    // repository. No listener is registered, which shows that the payload is checked first.
    const test::Sample sample{"issue_comment", "d-1", R"({"action":"created"})"};
    const auto response = relay.deliver(sample, kSecret);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "issue_comment payload: repository.full_name is missing\n");
    EXPECT_EQ(relay.stats()["refused"]["malformed"], 1);
}

TEST_F(ServiceTest, HealthAndStatsAnswerGet) {
    test::ServedRelay relay(test::serviceOptions(dir_, kSecret));
    const auto health = relay.send("GET", "/healthz", "");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    const auto stats = relay.send("GET", "/stats", "");
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(stats.header("Content-Type"), "application/json");
    // Compared as text on a fresh relay, before any webhook is sent, so that all counters are
    // zero. The keys come in alphabetical order, and a new counter has to be added here in its
    // place.
    EXPECT_EQ(
        stats.body,
        R"({"accepted":0,"delivered":0,"duplicates":0,"failed":0,"ignored":0,)"
        R"("ignored_by_reason":{"no_event_header":0,"no_listener":0,"other_action":0,"unknown_event":0},)"
        R"("pending":0,)"
        R"("received":0,"refused":{"bad_signature":0,"content_type":0,"malformed":0,"missing_signature":0,)"
        R"("store_error":0,"store_full":0},"refused_registrations":0,"registrations":0,)"
        R"("resumed":0,"retried":0,)"
        R"("unauthorized_registrations":0})"
        "\n");
    // With a secret set, a request without any headers or body is refused for its missing
    // signature before anything else about it is judged.
    EXPECT_EQ(relay.send("POST", "/forgejo", "", {}).status, 401);
    EXPECT_EQ(relay.send("GET", "/forgejo", "").status, 405);
}

}  // namespace
}  // namespace orvak::relay
