// The dispatcher with the deployment key: forged requests to every route that makes it act are
// refused before anything is dispatched, queued, acknowledged or sent to a slot; a slot's key
// reports about that slot only; signed ones work.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "net/http_client.h"
#include "support/test_wakeup_key.h"
#include "trust/request_signature.h"
#include "trust/role_keys.h"

namespace orvak::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// A well-formed key, so the cases signed with it fail on the signature check and not on a
// malformed key.
const trust::WakeupKey kForgerKey =
    trust::WakeupKey::parse("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100")
        .value();

// With these options the harness's dispatcher checks request signatures. It gets only the
// deployment key ring; the tests sign with the separate dispatcher and slot keys, and the
// deployment key itself is refused on /wakeup.
HarnessOptions keyedHarness() {
    HarnessOptions options;
    options.wakeupKeys =
        trust::ServiceKeys{trust::KeyRing::ofDeployment(testing::testWakeupKey(), "test"), true};
    return options;
}

// A POST to `path` of the harness's dispatcher, signed by `key` (none: unsigned) at `timestamp`;
// `signedPath` is the target the signature was made for.
net::HttpRequest forged(const Harness& h, const std::string& path, std::string body,
                        const trust::WakeupKey* key, std::int64_t timestamp,
                        const std::string& signedPath = {}) {
    // The request is first built with the URL the signature is to cover. With path "/wakeup" and
    // signedPath "/broadcast" it is signed for /broadcast and then sent to /wakeup; with
    // signedPath left empty both URLs are the same.
    net::HttpRequest request{"POST", h.baseUrl() + (signedPath.empty() ? path : signedPath),
                             {},     std::move(body),
                             {},     {}};
    // Signing has to come after the body is in place and before the URL is set to its final value,
    // or a mismatch between signed and sent path could not be produced.
    trust::signRequest(key, request, timestamp);
    request.url = h.baseUrl() + path;
    return request;
}

// One genuine request is let through first, to have something to replay and a known baseline.
// Every case after it must be refused with its exact status and body, and the closing checks
// compare slots, queue, forge and counters with that baseline.
TEST(SignedDispatcher, RefusesForgedRequestsOnEveryActingRouteAndActsOnNone) {
    Harness h({kSlot1, kSlot2}, keyedHarness());
    const trust::WakeupKey key = testing::testDispatcherKey();
    const trust::WakeupKey deployment = testing::testWakeupKey();
    const trust::WakeupKey slot1 = testing::testSlotKey(kSlot1);
    const std::int64_t now = trust::unixNow();
    const std::string event = commentEvent(5, "/claude push to main");

    // Signed over the comment on issue 5, then given the body for issue 6, so the signature
    // headers no longer match what is sent.
    net::HttpRequest tampered = forged(h, "/wakeup", event, &key, now);
    tampered.body = commentEvent(6, "/claude push to main");
    // Kept unchanged and sent twice: the first sending is answered 200, the identical second one
    // in the table must be answered "replayed". It uses issue 7 so that it differs from the event
    // of the other cases.
    const net::HttpRequest replayed = forged(h, "/wakeup", commentEvent(7, "/claude x"), &key, now);
    const net::HttpClient client(10s);
    ASSERT_EQ(client.send(replayed)->status, 200);  // the original is acted on once
    // The genuine request took one of the slots. Both are freed so that a busy slot at the end can
    // only come from one of the refused cases.
    h.freeSlot(kSlot1);
    h.freeSlot(kSlot2);
    // Waits until the genuine wakeup has arrived, so that it cannot be mistaken later for one
    // caused by a refused case. The sum over both listeners leaves open which slot was chosen.
    ASSERT_TRUE(eventually([&] {
        return h.listener(kSlot1).wakeupBodies().size() +
                   h.listener(kSlot2).wakeupBodies().size() ==
               1;
    }));
    // Taken after the genuine request, whose own forge traffic is thereby part of the baseline.
    const std::size_t formerForgeRequests = h.forge.server().requests().size();

    struct Case {
        std::string name;
        net::HttpRequest request;
        int status;
        std::string body;
    };
    // Put into a forge URL as it stands, this repository name would climb out of the repository's
    // path through its ".." parts, and its "?" would turn the rest into a query.
    const std::string climbing =
        R"({"event":"issue_comment","repo":"a/b/../../../admin/users/x/repos?x=","issue":5,"comment":"/claude go","user":"dev1"})";
    // The 401 cases fail on the signature, its age or its reuse. The 400 and 403 cases carry a
    // valid dispatcher signature, so they show that a correctly signed request is still refused
    // for two delivery ids or a foreign repository.
    const Case cases[] = {
        {"unsigned", forged(h, "/wakeup", event, nullptr, now), 401, "{\"error\":\"unsigned\"}\n"},
        {"wrong key", forged(h, "/wakeup", event, &kForgerKey, now), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"a slot's key", forged(h, "/wakeup", event, &slot1, now), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"the deployment key itself", forged(h, "/wakeup", event, &deployment, now), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"two delivery ids", forged(h, "/wakeup?delivery=d1&delivery=d2", event, &key, now), 400,
         "more than one delivery id\n"},
        {"tampered body", tampered, 401, "{\"error\":\"bad signature\"}\n"},
        {"signed for another path", forged(h, "/wakeup", event, &key, now, "/broadcast"), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"stale", forged(h, "/wakeup", event, &key, now - 301), 401, "{\"error\":\"stale\"}\n"},
        {"replayed", replayed, 401, "{\"error\":\"replayed\"}\n"},
        {"another repository",
         forged(h, "/wakeup", commentEvent(5, "/claude go", "evil/repo"), &key, now), 403,
         "event for another repository\n"},
        {"repository climbing the URL path", forged(h, "/wakeup", climbing, &key, now), 403,
         "event for another repository\n"},
        {"slot free, unsigned", forged(h, "/slot/free", R"({"slot":"orvak-slot-1"})", nullptr, now),
         401, "{\"error\":\"unsigned\"}\n"},
        {"opened pr, wrong key",
         forged(h, "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":9})", &kForgerKey, now), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"broadcast, unsigned", forged(h, "/broadcast", R"({"event":"broadcast"})", nullptr, now),
         401, "{\"error\":\"unsigned\"}\n"},
        {"broadcast, a slot's key",
         forged(h, "/broadcast", R"({"event":"broadcast"})", &slot1, now), 401,
         "{\"error\":\"bad signature\"}\n"},
        {"slot free with the dispatcher key",
         forged(h, "/slot/free", R"({"slot":"orvak-slot-1"})", &key, now), 401,
         "{\"error\":\"bad signature\"}\n"},
    };
    for (const Case& c : cases) {
        const auto answer = client.send(c.request);
        // Stops the test when no answer came, since the next lines dereference it.
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_EQ(answer->body, c.body) << c.name;
    }

    // The one wakeup is that of the genuine request.
    EXPECT_EQ(h.listener(kSlot1).wakeupBodies().size() + h.listener(kSlot2).wakeupBodies().size(),
              1u)
        << "nothing more reached a slot";
    EXPECT_EQ(h.forge.server().requests().size(), formerForgeRequests) << "nothing acknowledged";
    EXPECT_TRUE(h.queue().empty());
    // OpenedPR would be 9 had the "opened pr, wrong key" case been acted on.
    for (const auto& [name, slot] : h.slots()) {
        EXPECT_FALSE(slot.busy()) << name;
        EXPECT_EQ(slot.OpenedPR, 0) << name;
    }
    const auto family = h.dispatcher->requestGuard().refusalFamily("refused");
    std::map<std::string, double> refused;
    for (const auto& sample : family.samples) refused[sample.labels.at(0).second] = sample.value;
    // The counts follow from the table: 8 + 1 + 1 + 3 = 13 cases answered 401. The other three of
    // the 16, answered 400 or 403, are not counted here, so a new 401 case must be added to these
    // numbers too.
    EXPECT_EQ(refused, (std::map<std::string, double>{
                           {"bad signature", 8}, {"replayed", 1}, {"stale", 1}, {"unsigned", 3}}));
}

// Follows one request the whole way: signed in by the dispatcher key, sent on to the slot under
// the slot's key, and ended by a report signed with that same slot key.
TEST(SignedDispatcher, SignsWhatItSendsToSlotsAndActsOnSignedRequests) {
    Harness h({kSlot1}, keyedHarness());
    const trust::WakeupKey key = testing::testDispatcherKey();
    const net::HttpClient client(10s);
    const auto sent =
        client.send(forged(h, "/wakeup", commentEvent(5, "/claude go"), &key, trust::unixNow()));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 5);
    const auto received = h.listener(kSlot1).wakeupRequests();
    ASSERT_EQ(received.size(), 1u);
    // Signed with the slot's own key, which no other slot and no relay delivery uses.
    EXPECT_TRUE(testing::signedWith(testing::testSlotKey(kSlot1), received[0]));
    EXPECT_FALSE(testing::signedWith(testing::testSlotKey(kSlot2), received[0]));
    EXPECT_FALSE(testing::signedWith(testing::testWakeupKey(), received[0]));
    const trust::WakeupKey slotKey = testing::testSlotKey(kSlot1);
    const auto freed = client.send(
        forged(h, "/slot/free", R"({"slot":"orvak-slot-1"})", &slotKey, trust::unixNow()));
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->status, 200);
    EXPECT_FALSE(h.slots().at(kSlot1).busy());
}

// What an agent holding slot 2's key would try against slot 1: every report is refused and slot
// 1 keeps its request; its own slot's reports still work.
TEST(SignedDispatcher, ASlotsKeyReportsAboutItsOwnSlotOnly) {
    Harness h({kSlot1, kSlot2}, keyedHarness());
    h.comment(5, "/claude fix it");
    // Slot 1 must hold issue 5 before the cases run, or the later check that it keeps its request
    // would prove nothing.
    ASSERT_EQ(h.slots().at(kSlot1).AssignedIssue, 5);
    const trust::WakeupKey slot2 = testing::testSlotKey(kSlot2);
    const std::int64_t now = trust::unixNow();
    const net::HttpClient client(10s);

    struct Case {
        std::string name;
        std::string path;
        std::string body;
        int status;
    };
    // All cases are signed with slot 2's key, so the slot named in the body decides the outcome.
    // An unknown slot gets the same 401 as a foreign one, while a body without a slot gets 400.
    // The last case shows the key itself is good, and that freeing an idle slot is answered 200.
    const Case cases[] = {
        {"free slot 1", "/slot/free", R"({"slot":"orvak-slot-1"})", 401},
        {"slot 1 opened a pull request", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":9})",
         401},
        {"a slot the dispatcher does not have", "/slot/free", R"({"slot":"orvak-slot-7"})", 401},
        {"no slot named", "/slot/free", R"({"pr":9})", 400},
        {"free slot 2", "/slot/free", R"({"slot":"orvak-slot-2"})", 200},
    };
    for (const Case& c : cases) {
        const auto answer = client.send(forged(h, c.path, c.body, &slot2, now));
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    }
    EXPECT_EQ(h.slots().at(kSlot1).AssignedIssue, 5) << "slot 1 keeps its request";
    EXPECT_EQ(h.slots().at(kSlot1).OpenedPR, 0);

    // The operator's `dispatcher free` with the deployment key derives slot 1's key.
    const trust::WakeupKey slot1 = testing::testSlotKey(kSlot1);
    // Same path, body and timestamp as the first case above; only the key differs, which turns the
    // 401 into a 200.
    const auto freed =
        client.send(forged(h, "/slot/free", R"({"slot":"orvak-slot-1"})", &slot1, now));
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->status, 200);
    EXPECT_FALSE(h.slots().at(kSlot1).busy());
}

}  // namespace
}  // namespace orvak::dispatcher::test
