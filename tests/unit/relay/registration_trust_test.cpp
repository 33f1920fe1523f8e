// Registrations belong to a slot: what a prompt-injected agent holding one slot's key, or anyone
// holding only the registration token, tries against the relay, and the key each delivery is
// signed with.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_harness.h"
#include "support/fake_http_server.h"
#include "support/test_wakeup_key.h"
#include "trust/request_signature.h"

namespace orvak::relay {
namespace {

using orvak::testing::FakeHttpServer;
using orvak::testing::FakeResponse;
using orvak::testing::signedWith;
using orvak::testing::testDispatcherKey;
using orvak::testing::testSlotKey;
using orvak::testing::testWakeupKey;

// These tests send signed requests to a relay's /register and check who may register, refresh or
// remove a listener's URL, and with which key deliveries are then signed. The fixture supplies a
// temporary directory, two fake listeners and the helpers that build a body and sign it; each test
// starts its own relay from those options. A request is first judged by its signature against the
// slot its body names, and then by who owns the URL. Tests that look at deliveries must register
// first, post a sample webhook next and then wait for the listener, because the relay delivers
// after it has answered.
constexpr const char* kTrustSecret = "webhook-secret";

// The headers of a registration request: the token, and a signature with `key` when given.
net::HttpHeaders registrationHeaders(const std::string& method, const std::string& body,
                                     const std::optional<trust::WakeupKey>& key) {
    // The valid token is sent even when no key is given, so a refusal in these tests comes from
    // the signature or the ownership rules and not from a missing token.
    net::HttpHeaders headers = {{"Content-Type", "application/json"},
                                {"Authorization", std::string("Bearer ") + test::kRegisterToken}};
    if (key) {
        // The signature is made over the method, the path and the body, so the headers fit only
        // the request they were made for.
        for (auto& header : trust::signingHeaders (*key)(method, "/register", body)) {
            headers.push_back(std::move(header));
        }
    }
    return headers;
}

// Shared setup for the trust tests. The listeners and the directory belong to the fixture while
// each relay is a local of its test, so a relay is gone before the things it uses are destroyed.
class RegistrationTrustTest : public ::testing::Test {
protected:
    RegistrationTrustTest() {
        // Both listeners accept at once, so a signed delivery succeeds at the first attempt.
        slot1_.on("POST", "/wakeup", FakeResponse::text(200, ""));
        dispatcher_.on("POST", "/wakeup", FakeResponse::text(200, ""));
    }

    // Options for a relay that knows the deployment's test key and demands signatures. `allowed`
    // lists address ranges opened in addition to the default target rules; left empty, only the
    // defaults apply.
    ServiceOptions signedOptions(std::vector<AddressRange> allowed = {}) {
        auto options = test::serviceOptions(dir_, kTrustSecret);
        options.keys = trust::KeyRing::ofDeployment(testWakeupKey(), "test");
        options.targets = TargetRules(std::move(allowed));
        return options;
    }

    // A registration body for `url`, naming `slot` unless it is empty.
    static std::string body(const std::string& url, const std::string& slot,
                            const std::string& extra = "") {
        // `extra` is pasted in as raw JSON members and must end with a comma: "issue":3, gives
        // {"repo":"sample/app","issue":3,"url":"..."}. Nothing is escaped, so url and slot must
        // not contain quotes or backslashes.
        std::string text = R"({"repo":"sample/app",)" + extra + R"("url":")" + url + R"(")";
        if (!slot.empty()) text += R"(,"slot":")" + slot + R"(")";
        return text + "}";
    }

    net::HttpResponse send(test::ServedRelay& relay, const std::string& method,
                           const std::string& text, const std::optional<trust::WakeupKey>& key) {
        // Signs exactly the method and text it sends, with fresh headers on each call. To send the
        // same signature twice, a test has to call relay.send itself with saved headers.
        return relay.send(method, "/register", text, registrationHeaders(method, text, key));
    }

    // Declared first and therefore destroyed last, after both servers.
    orvak::testing::TempDir dir_;
    FakeHttpServer slot1_;
    FakeHttpServer dispatcher_;
};

// The key must belong to the slot named in the body; neither another slot's key nor the deployment
// key itself will do. A body without a slot stands for the dispatcher, and a slot's key does not
// fit that either.
TEST_F(RegistrationTrustTest, ARegistrationIsTakenOnlyWithTheKeyOfTheSlotItNames) {
    test::ServedRelay relay(signedOptions());
    const std::string url = slot1_.url() + "/wakeup";
    struct Case {
        const char* name;
        std::string body;
        std::optional<trust::WakeupKey> key;
        int status;
        const char* answer;
    };
    // The rows share one relay, and the counts after the loop add them up: four refusals, then two
    // registrations. Adding or changing a row means adjusting those counts.
    for (const auto& c : std::vector<Case>{
             {"unsigned", body(url, "orvak-slot-1"), std::nullopt, 401,
              "{\"error\":\"unsigned\"}\n"},
             {"another slot's key", body(url, "orvak-slot-1"), testSlotKey("orvak-slot-2"), 401,
              "{\"error\":\"bad signature\"}\n"},
             {"the deployment key for a slot", body(url, "orvak-slot-1"), testWakeupKey(), 401,
              "{\"error\":\"bad signature\"}\n"},
             {"a slot's key for the dispatcher's", body(url, ""), testSlotKey("orvak-slot-1"), 401,
              "{\"error\":\"bad signature\"}\n"},
             {"its own key", body(url, "orvak-slot-1"), testSlotKey("orvak-slot-1"), 200,
              "registered\n"},
             {"its own key for another issue", body(url, "orvak-slot-1", R"("issue":3,)"),
              testSlotKey("orvak-slot-1"), 200, "registered\n"},
         }) {
        SCOPED_TRACE(c.name);
        const auto response = send(relay, "POST", c.body, c.key);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.answer);
    }
    // The last two rows use the same URL but differ in their issue, so they are two registrations
    // and not one refreshed.
    EXPECT_EQ(relay.service().registry().list().size(), 2u);
    EXPECT_EQ(relay.service().registry().ownerOf(url), RegistrationOwner{"orvak-slot-1"});
    EXPECT_EQ(relay.stats()["refused_registrations"], 4);
}

// The two registrations made first must survive every attempt in the table. After that a saved
// deregistration is sent twice, to show that it works once and only once.
TEST_F(RegistrationTrustTest, AnotherSlotCanNeitherTakeNorRemoveARegistrationNorReplayOne) {
    test::ServedRelay relay(signedOptions());
    const std::string url = slot1_.url() + "/wakeup";
    const auto slot1 = testSlotKey("orvak-slot-1");
    const auto slot2 = testSlotKey("orvak-slot-2");
    ASSERT_EQ(send(relay, "POST", body(url, "orvak-slot-1", R"("issue":12,)"), slot1).status, 200);
    const std::string dispatcherUrl = dispatcher_.url() + "/wakeup";
    ASSERT_EQ(send(relay, "POST", body(dispatcherUrl, ""), testDispatcherKey()).status, 200);

    // A captured deregistration of slot 1, to be sent again below.
    const std::string own = body(url, "orvak-slot-1", R"("issue":12,)");
    // Signed here but not sent yet, so the first use below is still accepted.
    const auto capturedHeaders = registrationHeaders("DELETE", own, slot1);

    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::optional<trust::WakeupKey> key;
        int status;
    };
    // The status tells which check refused. 401 means the key does not fit the slot the body
    // names, as when slot 2 signs a body naming slot 1. 403 means the signature is right but the
    // URL belongs to someone else, as when slot 2 signs a body naming itself for slot 1's URL.
    for (const auto& c : std::vector<Case>{
             {"slot 2 registers slot 1's URL as its own", "POST", body(url, "orvak-slot-2"), slot2,
              403},
             {"slot 2 refreshes slot 1's registration", "POST",
              body(url, "orvak-slot-2", R"("issue":12,)"), slot2, 403},
             {"slot 2 removes slot 1's registration", "DELETE",
              body(url, "orvak-slot-2", R"("issue":12,)"), slot2, 403},
             {"slot 2 removes it naming slot 1", "DELETE", own, slot2, 401},
             {"slot 1 removes the dispatcher's", "DELETE", body(dispatcherUrl, ""), slot1, 401},
             {"slot 1 removes the dispatcher's as its own", "DELETE",
              body(dispatcherUrl, "orvak-slot-1"), slot1, 403},
             {"slot 1 moves the dispatcher's URL to itself", "POST",
              body(dispatcherUrl, "orvak-slot-1", R"("issue":7,)"), slot1, 403},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(relay, c.method, c.body, c.key).status, c.status);
    }
    // Still the two from the setup, so no row added or removed anything.
    EXPECT_EQ(relay.service().registry().list().size(), 2u);
    EXPECT_EQ(relay.service().registry().ownerOf(url), RegistrationOwner{"orvak-slot-1"});
    // An owner with an empty name is the dispatcher, which is not the same as having no owner.
    EXPECT_EQ(relay.service().registry().ownerOf(dispatcherUrl), RegistrationOwner{""});

    ASSERT_EQ(relay.send("DELETE", "/register", own, capturedHeaders).body, "deregistered\n");
    // The same headers and body again. The answer is "replayed" and not a word about a missing
    // registration, although the first request has already removed it, so the signature check
    // comes first.
    const auto replayed = relay.send("DELETE", "/register", own, capturedHeaders);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.body, "{\"error\":\"replayed\"}\n");
    EXPECT_EQ(relay.service().registry().list().size(), 1u);
}

// Destinations that a listener may not name are refused when it registers. Opening a range lifts
// the refusal for that range alone.
TEST_F(RegistrationTrustTest, RefusedDestinationsAreNotRegisteredUnlessTheirRangeIsAllowed) {
    test::ServedRelay relay(signedOptions());
    const auto dispatcher = testDispatcherKey();
    // The first six are special addresses: link-local, also written as an IPv4-mapped IPv6 address
    // and in IPv6 itself, unspecified in both families, and multicast. The last three name a
    // loopback address but carry a query, a fragment or user info.
    for (const char* url :
         {"http://169.254.169.254/latest/meta-data", "http://[::ffff:169.254.169.254]/wakeup",
          "http://[fe80::1]:18081/wakeup", "http://0:22/", "http://[::]:18081/wakeup",
          "http://224.0.0.1:18081/wakeup", "http://127.0.0.1:18081/wakeup?delivery",
          "http://127.0.0.1:18081/wakeup#x", "http://u:p@127.0.0.1:18081/wakeup"}) {
        SCOPED_TRACE(url);
        const auto response = send(relay, "POST", body(url, ""), dispatcher);
        EXPECT_EQ(response.status, 400);
        // rfind with position 0 can match only at the start, so this tests the prefix shared by
        // all the refusals.
        EXPECT_EQ(response.body.rfind("invalid registration: url must not", 0), 0u)
            << response.body;
    }
    EXPECT_TRUE(relay.service().registry().list().empty());

    auto allowingOptions = signedOptions({parseAddressRange("169.254.0.0/16").value()});
    // Both relays are alive at the same time and share dir_, so the second needs a state file of
    // its own.
    allowingOptions.stateFile = dir_.file("allowing/relay-state.json");
    test::ServedRelay allowing(allowingOptions);
    EXPECT_EQ(send(allowing, "POST", body("http://169.254.169.254/wakeup", ""), dispatcher).status,
              200);
    EXPECT_EQ(send(allowing, "POST", body("http://[fe80::1]:1/wakeup", ""), dispatcher).status,
              400);
}

// One webhook goes to two listeners with different owners, and each copy must carry its own
// owner's signature.
TEST_F(RegistrationTrustTest, EachDeliveryIsSignedWithTheKeyOfItsRegistrationsOwner) {
    test::ServedRelay relay(signedOptions());
    ASSERT_EQ(
        send(relay, "POST", body(dispatcher_.url() + "/wakeup", ""), testDispatcherKey()).status,
        200);
    // The sample comment is on issue 7, so it matches this registration as well as the
    // dispatcher's wildcard.
    ASSERT_EQ(send(relay, "POST", body(slot1_.url() + "/wakeup", "orvak-slot-1", R"("issue":7,)"),
                   testSlotKey("orvak-slot-1"))
                  .status,
              200);
    ASSERT_EQ(
        relay.deliver(test::loadSample("issue_comment-created-on-issue"), kTrustSecret).status,
        202);
    // The 202 only says that the webhook was taken; the deliveries follow, so the requests must be
    // awaited before they are read.
    ASSERT_TRUE(dispatcher_.waitForRequests(1));
    ASSERT_TRUE(slot1_.waitForRequests(1));
    const auto toDispatcher = dispatcher_.requests().at(0);
    const auto toSlot = slot1_.requests().at(0);
    EXPECT_TRUE(signedWith(testDispatcherKey(), toDispatcher));
    // The dispatcher has a key of its own, different from the deployment key the relay was
    // configured with.
    EXPECT_FALSE(signedWith(testWakeupKey(), toDispatcher));
    EXPECT_TRUE(signedWith(testSlotKey("orvak-slot-1"), toSlot));
    EXPECT_FALSE(signedWith(testSlotKey("orvak-slot-2"), toSlot));
}

// A registration without an owner has no key to sign with, so its deliveries are held back until a
// slot claims it by registering again.
TEST_F(RegistrationTrustTest, AnUnclaimedRegistrationGetsItsDeliveriesOnceItsSlotSignsAgain) {
    const std::string url = slot1_.url() + "/wakeup";
    auto options = signedOptions();
    {
        // A registration kept by a relay from before registrations had owners.
        auto store = test::openStore(test::storeOptions(dir_));
        // nullopt records that no owner is known, unlike an empty name, which would mean the
        // dispatcher. The inner block closes this store before the relay opens the same files.
        ASSERT_TRUE(store->saveRegistration(AgentRegistration{"sample/app", 0, "", url},
                                            std::nullopt, std::chrono::system_clock::now()));
    }
    // With the next try five minutes away, the delivery seen at the end is brought on by the new
    // registration and not by the retry timer.
    options.fanout.backoff = {std::chrono::minutes(5)};
    test::ServedRelay relay(options);
    ASSERT_EQ(
        relay.deliver(test::loadSample("issue_comment-created-on-issue"), kTrustSecret).status,
        202);
    // Waits until the first attempt has been put off. Registering earlier could give the URL an
    // owner before that attempt, and the test would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return relay.stats()["retried"] == 1; }));
    EXPECT_EQ(slot1_.requestCount(), 0u) << "nobody's key is known to sign it with";
    // "refreshed" rather than "registered": the body describes the stored registration, which
    // keeps its place and gains an owner.
    ASSERT_EQ(send(relay, "POST", body(url, "orvak-slot-1"), testSlotKey("orvak-slot-1")).body,
              "refreshed\n");
    ASSERT_TRUE(slot1_.waitForRequests(1));
    EXPECT_TRUE(signedWith(testSlotKey("orvak-slot-1"), slot1_.requests().at(0)));
}

}  // namespace
}  // namespace orvak::relay
