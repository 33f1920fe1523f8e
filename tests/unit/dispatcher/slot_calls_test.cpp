// Identity checks and posts to slots, and the comment client.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "support/fake_forge.h"
#include "support/fake_http_server.h"
#include "support/fake_slot_listener.h"

namespace orvak::dispatcher {
namespace {

using testing::FakeSlotListener;

// Checks the dispatcher's HTTP calls to slots (health check, wakeup post, held query and handover)
// and the commenter's posts to a forge, by running them against local fake servers and comparing
// exact results and error texts. Most tests build a dispatcher with no slots and an empty state
// path, then pass a slot config straight to the call, so the dispatcher's own slot table plays no
// part. The timeout given here decides how long a silent listener is waited for. The last test
// covers construction instead: how configured slots become the initial slot table.
std::unique_ptr<Dispatcher> dispatcherWithTimeout(std::chrono::milliseconds timeout) {
    auto commenter = std::make_shared<HttpCommenter>("http://127.0.0.1:1", "t",
                                                     std::make_shared<net::HttpClient>());
    return newDispatcher("dorvel/orvak", "http://127.0.0.1:18081", "", "", {}, commenter, "",
                         DispatcherOptions{.slotTimeout = timeout});
}

TEST(VerifySlotIdentity, Cases) {
    struct Case {
        std::string name;
        std::function<void(FakeSlotListener&)> setup;
        std::string error;  // "" = passes
    };
    // The check fails on a contradiction, not on missing proof: with status 200, an empty body, a
    // body without a slot name, a name of the wrong type and a body that isn't JSON all pass. Only
    // a different string name fails. The 201 case pins the status to exactly 200 rather than any
    // 2xx.
    const std::vector<Case> cases = {
        {"own name", [](FakeSlotListener&) {}, ""},
        {"another slot", [](FakeSlotListener& l) { l.reportName("orvak-slot-2"); },
         R"(identity mismatch: expected "orvak-slot-1", got "orvak-slot-2")"},
        {"empty body", [](FakeSlotListener& l) { l.setHealthBody(""); }, ""},
        {"no slot name", [](FakeSlotListener& l) { l.setHealthBody(R"({"status":"ok"})"); }, ""},
        {"slot of another type", [](FakeSlotListener& l) { l.setHealthBody(R"({"slot":5})"); }, ""},
        {"not JSON", [](FakeSlotListener& l) { l.setHealthBody("ok"); }, ""},
        {"503", [](FakeSlotListener& l) { l.setHealthStatus(503); }, "healthz returned 503"},
        {"201", [](FakeSlotListener& l) { l.setHealthStatus(201); }, "healthz returned 201"},
    };
    auto dispatcher = dispatcherWithTimeout(std::chrono::seconds{5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener per case keeps one case's altered body or status from reaching the next;
        // the dispatcher can be shared because the slot is an argument of the call.
        FakeSlotListener listener("orvak-slot-1");
        c.setup(listener);
        auto result = dispatcher->verifySlotIdentity({"orvak-slot-1", listener.url(), ""});
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(VerifySlotIdentity, UnreachableAndSlowListenersFail) {
    // The 300 ms limit is a tenth of the slow listener's 3 s delay, so that request runs into the
    // timeout, while the stopped listener fails to connect. Both must be reported as unreachable.
    auto dispatcher = dispatcherWithTimeout(std::chrono::milliseconds{300});
    FakeSlotListener slow("orvak-slot-1");
    slow.setDelay(std::chrono::seconds{3});
    FakeSlotListener down("orvak-slot-2");
    down.goDown();
    for (const FakeSlotListener* listener : {&slow, &down}) {
        auto result = dispatcher->verifySlotIdentity({listener->name(), listener->url(), ""});
        ASSERT_FALSE(result);
        // With start position 0, rfind can match only at the beginning, so a result of 0 means
        // "starts with". The rest of the text is left open because a timeout and a failed
        // connection word it differently.
        EXPECT_EQ(result.error().message().rfind(
                      "healthz unreachable: Get \"" + listener->url() + "/healthz\": ", 0),
                  0u)
            << result.error().message();
    }
}

TEST(PostToSlot, StatusDecidesSuccess) {
    auto dispatcher = dispatcherWithTimeout(std::chrono::seconds{5});
    FakeSlotListener listener("orvak-slot-1");
    const SlotConfig slot{"orvak-slot-1", listener.url(), ""};

    EXPECT_TRUE(dispatcher->postToSlot(slot, R"({"event":"stop","issue":1,"repo":""})"));
    listener.setWakeupAnswer(204, "");
    EXPECT_TRUE(dispatcher->postToSlot(slot, "{}"));
    // The answer's body ends up in the error with the white space at both ends removed: " \n boom
    // \t\n" becomes "boom".
    listener.setWakeupAnswer(500, " \n boom \t\n");
    auto failed = dispatcher->postToSlot(slot, "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "slot returned HTTP 500: boom");

    const auto bodies = listener.wakeupBodies();
    // The count is three because the post answered with 500 also reached the listener; a refused
    // post is still a delivered one.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], R"({"event":"stop","issue":1,"repo":""})");
}

TEST(PostToSlot, SendsTheMessageAsTheWholeJsonBody) {
    auto dispatcher = dispatcherWithTimeout(std::chrono::seconds{5});
    // The plain HTTP server records whole requests, which lets the test read the header as well as
    // the exact body bytes.
    testing::FakeHttpServer listener;
    listener.on("POST", "/wakeup", testing::FakeResponse::text(200, ""));
    const std::string message = stopMessage("dorvel/orvak", 7);
    ASSERT_TRUE(dispatcher->postToSlot({"orvak-slot-1", listener.url(), ""}, message));

    const auto requests = listener.requestsTo("POST", "/wakeup");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, message);  // exactly the message: no trailing newline
}

TEST(PostToSlot, UnreachableListenerGivesTheClientError) {
    auto dispatcher = dispatcherWithTimeout(std::chrono::seconds{5});
    FakeSlotListener listener("orvak-slot-1");
    listener.goDown();
    auto failed = dispatcher->postToSlot({"orvak-slot-1", listener.url(), ""}, "{}");
    ASSERT_FALSE(failed);
    // No answer arrived, so the error is the client's own, with method and URL, and not the "slot
    // returned HTTP" form used for a bad status.
    EXPECT_EQ(failed.error().message().rfind("Post \"" + listener.url() + "/wakeup\": ", 0), 0u);
}

TEST(SlotCalls, ARedirectIsAnErrorNamingTheSlotAndIsNeverFollowed) {
    // Whatever answers at a slot's address must not be able to send the signed messages (which
    // carry tokens) or the checks anywhere else.
    struct Case {
        std::string name;
        std::string path;
        int status;
        std::function<Result<void>(const Dispatcher&, const SlotConfig&)> call;
    };
    const auto identity = [](const Dispatcher& d, const SlotConfig& slot) {
        return d.verifySlotIdentity(slot);
    };
    const auto stop = [](const Dispatcher& d, const SlotConfig& slot) {
        return d.postToSlot(slot, stopMessage("dorvel/orvak", 7));
    };
    // The held query returns a value on success; the wrapper drops it and passes on the error, so
    // that all four calls fit one signature.
    const auto held = [](const Dispatcher& d, const SlotConfig& slot) -> Result<void> {
        auto answer = d.slotHolds(slot, "0123456789abcdef0123456789abcdef");
        if (!answer) return fail(answer.error());
        return ok();
    };
    // The handover reports through an enum and an error passed by reference. Any outcome but
    // Refused gives the text "not refused", which then fails the message comparison below.
    const auto dispatch = [](const Dispatcher& d, const SlotConfig& slot) -> Result<void> {
        Error failure("");
        QueuedWork work;
        work.Evt.Repo = "dorvel/orvak";
        work.Evt.Issue = 7;
        work.ID = "0123456789abcdef0123456789abcdef";
        if (d.handOver(slot, work, failure) != Dispatcher::Handover::Refused) {
            return fail("not refused");
        }
        return fail(failure);
    };
    // 307 and 308 tell a client to repeat the same method and body at the new address, so
    // following them would resend the whole message; 301, 302 and 303 usually lead to a GET.
    const std::vector<Case> cases = {
        {"healthz, 307", "/healthz", 307, identity}, {"healthz, 302", "/healthz", 302, identity},
        {"stop, 307", "/wakeup", 307, stop},         {"stop, 308", "/wakeup", 308, stop},
        {"stop, 301", "/wakeup", 301, stop},         {"held, 307", "/held", 307, held},
        {"dispatch, 307", "/wakeup", 307, dispatch}, {"dispatch, 303", "/wakeup", 303, dispatch},
    };
    auto dispatcher = dispatcherWithTimeout(std::chrono::seconds{5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeHttpServer elsewhere;
        // The target answers 200 with the expected slot name and a held flag, so a followed
        // redirect would look like success instead of failing for some unrelated reason.
        elsewhere.setFallback([](const testing::RecordedRequest&) {
            return testing::FakeResponse::json(200, R"({"slot":"orvak-slot-1","held":true})");
        });
        FakeSlotListener listener("orvak-slot-1");
        const std::string target = elsewhere.url() + c.path;
        listener.redirect(c.path, target, c.status);

        const auto result = c.call(*dispatcher, {"orvak-slot-1", listener.url(), ""});

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("slot orvak-slot-1 answered with a redirect (HTTP {}) to \"{}\"; not "
                              "followed",
                              c.status, target));
        // The error text alone can't show that the target was left alone, so its request count is
        // checked too.
        EXPECT_EQ(elsewhere.requestCount(), 0u) << "nothing reached the redirect's target";
    }
}

TEST(HttpCommenter, PostsTheCommentWithItsToken) {
    testing::FakeForge forge;
    HttpCommenter commenter(forge.url(), "secret-token",
                            std::make_shared<net::HttpClient>(std::chrono::seconds{10}));
    ASSERT_TRUE(commenter.postComment("dorvel/orvak", 144, "Picked up <by> & \"me\""));

    const auto requests = forge.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/repos/dorvel/orvak/issues/144/comments");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "token secret-token");
    EXPECT_EQ(requests[0].body, R"({"body":"Picked up \u003cby\u003e \u0026 \"me\""})");
}

TEST(HttpCommenter, RefusalCarriesStatusAndTrimmedBody) {
    testing::FakeForge forge;
    // The leading spaces and trailing newlines must be gone from the error; the JSON itself is
    // quoted unparsed.
    forge.failComments(404, "  {\"message\":\"not found\"}\n\n");
    HttpCommenter commenter(forge.url(), "t", std::make_shared<net::HttpClient>());
    auto result = commenter.postComment("dorvel/orvak", 1, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), R"(Forgejo returned HTTP 404: {"message":"not found"})");
}

TEST(newDispatcher, LaterSlotOfTheSameNameWins) {
    auto commenter = std::make_shared<HttpCommenter>("http://127.0.0.1:1", "t",
                                                     std::make_shared<net::HttpClient>());
    auto dispatcher = newDispatcher(
        "r", "u", "", "",
        {{"a", "http://one", ""}, {"b", "http://two", ""}, {"a", "http://three", "x"}}, commenter,
        "");
    const auto slots = dispatcher->slotsSnapshot();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots.at("a").Config.URL, "http://three");
    EXPECT_EQ(slots.at("a").Status, "free");
    EXPECT_TRUE(slots.at("a").AssignedAt.isZero());
    EXPECT_TRUE(dispatcher->queueSnapshot().empty());
}

}  // namespace
}  // namespace orvak::dispatcher
