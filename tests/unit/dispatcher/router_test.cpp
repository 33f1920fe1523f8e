// The dispatcher's HTTP answers: methods, status codes, bodies and headers.

#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

// Sends requests to a running dispatcher and compares status, body and headers exactly. Two tests
// are tables of Exchange rows that expectAnswers sends in order to a single Harness, so a later
// row sees what an earlier one changed. After the rejected requests, the slot, the forge and the
// state file must be untouched; the accepted ones show their effect in the closing /slots row and
// in the log. The last two tests set up busy or unreachable slots first and then look at the
// listings and at a broadcast.
const std::string textType = "text/plain; charset=utf-8";
const std::string jsonType = "application/json";

// The tables fill this by position, and five of the six fields are strings. Swapping two of those
// still compiles, so keep the field order and the rows in step.
struct Exchange {
    std::string method;
    std::string path;
    std::string body;
    int status;
    // Compared with the entire body, including the newline that ends the text and JSON answers.
    std::string answer;
    std::string contentType;  // "" = not checked
};

void expectAnswers(Harness& h, const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
        // Some bodies are as long as 1 MiB, so the trace shows no more than the first 60
        // characters. The checks below do not abort, so one run reports each row that differs.
        SCOPED_TRACE(e.method + " " + e.path + " " + e.body.substr(0, 60));
        const net::HttpResponse response = h.request(e.method, e.path, e.body);
        EXPECT_EQ(response.status, e.status);
        EXPECT_EQ(response.body, e.answer);
        if (!e.contentType.empty()) {
            EXPECT_EQ(response.header("Content-Type"), e.contentType);
        }
        // Plain text answers must also carry the header that forbids content sniffing. JSON rows
        // are not checked for it.
        if (e.contentType == textType) {
            EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST(Router, RejectedRequestsAreAnsweredAndChangeNothing) {
    Harness h({kSlot1});
    // Well-formed JSON with a valid issue number, so its length alone is the reason for the
    // rejection. At about 70,000 bytes it gets 400, whereas the 1 MiB bodies at the end of the
    // table get 413.
    const std::string tooLong =
        R"({"event":"issue_comment","repo":"dorvel/orvak","issue":1,"comment":"/claude )" +
        std::string(70000, 'x') + R"("})";
    // Issue and PR numbers must lie between 1 and 9007199254740991, which is 2^53 - 1; the table
    // tries 2^53 and both ends of the 64-bit range. Wrong JSON types get the route's own message:
    // null is "invalid JSON" for /wakeup but "slot is required" for /slot/free. Several rows name
    // the real slot and are wrong just in what follows the object, so they would change the slot
    // if the first value were applied before the rest is read.
    const std::vector<Exchange> exchanges = {
        {"GET", "/wakeup", "", 405, "method not allowed\n", textType},
        {"PUT", "/wakeup", "{}", 405, "method not allowed\n", textType},
        {"GET", "/slot/free", "", 405, "method not allowed\n", textType},
        {"GET", "/slot/opened-pr", "", 405, "method not allowed\n", textType},
        {"POST", "/slots", "{}", 405, "method not allowed\n", textType},
        {"DELETE", "/queue", "", 405, "method not allowed\n", textType},
        {"GET", "/broadcast", "", 405, "method not allowed\n", textType},
        {"POST", "/wakeup", "{", 400, "invalid JSON\n", textType},
        {"POST", "/wakeup", R"({"event":"issue_comment","issue":"7"})", 400, "invalid JSON\n",
         textType},
        {"POST", "/wakeup", "[]", 400, "invalid JSON\n", textType},
        {"POST", "/wakeup",
         R"({"event":"issue_comment","repo":"dorvel/orvak","comment":"/claude x"})", 400,
         "invalid issue number\n", textType},
        {"POST", "/wakeup",
         R"({"event":"issue_comment","repo":"dorvel/orvak","issue":-1,"comment":"/claude x"})", 400,
         "invalid issue number\n", textType},
        {"POST", "/wakeup",
         R"({"event":"pull_request_closed","repo":"dorvel/orvak","issue":-9223372036854775808})",
         400, "invalid issue number\n", textType},
        {"POST", "/wakeup", tooLong, 400, "invalid JSON\n", textType},
        {"POST", "/slot/free", R"({"slot":""})", 400, "slot is required\n", textType},
        {"POST", "/slot/free", "", 400, "slot is required\n", textType},
        {"POST", "/slot/free", R"({"slot":5})", 400, "slot is required\n", textType},
        {"POST", "/slot/free", R"(["orvak-slot-1"])", 400, "slot is required\n", textType},
        {"POST", "/slot/free", R"({"slot":"orvak-slot-9"})", 404,
         R"({"error":"unknown slot","known":["orvak-slot-1"],"slot":"orvak-slot-9"})"
         "\n",
         jsonType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":0})", 400,
         "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":"12"})", 400,
         "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":-3})", 400,
         "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":1.5})", 400,
         "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", R"({"pr":12})", 400, "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-9","pr":12})", 404, "unknown slot\n",
         textType},
        {"POST", "/broadcast", "null", 400, "invalid JSON\n", textType},
        {"POST", "/broadcast", "[1]", 400, "invalid JSON\n", textType},
        {"POST", "/broadcast", "{", 400, "invalid JSON\n", textType},
        // Only one JSON object is a request, and only issue numbers every JSON reader holds.
        {"POST", "/wakeup", "null", 400, "invalid JSON\n", textType},
        {"POST", "/wakeup", "5", 400, "invalid JSON\n", textType},
        {"POST", "/wakeup", R"("x")", 400, "invalid JSON\n", textType},
        {"POST", "/wakeup",
         R"({"event":"issue_comment","repo":"dorvel/orvak","issue":9007199254740992,"comment":"/claude x"})",
         400, "invalid issue number\n", textType},
        {"POST", "/wakeup",
         R"({"event":"issue_comment","repo":"dorvel/orvak","issue":9223372036854775807,"comment":"/claude x"})",
         400, "invalid issue number\n", textType},
        {"POST", "/wakeup",
         R"({"event":"matrix_message","issue":9007199254740992,"comment":"x","matrix_room_id":"!r:h"})",
         400, "invalid issue number\n", textType},
        {"POST", "/wakeup", R"({"event":"action_run","repo":"dorvel/orvak","issue":-1})", 400,
         "invalid issue number\n", textType},
        {"POST", "/slot/free", "null", 400, "slot is required\n", textType},
        {"POST", "/slot/free", R"({"slot":"orvak-slot-1"} and then some)", 400,
         "invalid JSON: invalid character 'a' after top-level value\n", textType},
        {"POST", "/slot/free", R"({"slot":"orvak-slot-1"}{"slot":"orvak-slot-2"})", 400,
         "invalid JSON: invalid character '{' after top-level value\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":12} x)", 400,
         "invalid JSON: invalid character 'x' after top-level value\n", textType},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":9007199254740992})", 400,
         "slot and pr are required\n", textType},
        {"POST", "/slot/opened-pr", "null", 400, "slot and pr are required\n", textType},
        {"POST", "/broadcast", R"({"message":null})", 400, "message must be a non-empty string\n",
         textType},
        {"POST", "/broadcast", R"({"message":[]})", 400, "message must be a non-empty string\n",
         textType},
        {"POST", "/broadcast", R"({"message":{}})", 400, "message must be a non-empty string\n",
         textType},
        {"POST", "/broadcast", R"({"message":5})", 400, "message must be a non-empty string\n",
         textType},
        {"POST", "/broadcast", R"({"message":""})", 400, "message must be a non-empty string\n",
         textType},
        {"POST", "/broadcast", R"({"event":"restart"})", 400,
         "message must be a non-empty string\n", textType},
        {"GET", "/nowhere", "", 404, "404 page not found\n", ""},
        {"GET", "/slots", std::string(1 << 20, 'x'), 413, "request body too large\n", textType},
        {"GET", "/queue", std::string(1 << 20, 'x'), 413, "request body too large\n", textType},
        {"GET", "/healthz", std::string(1 << 20, 'x'), 413, "request body too large\n", textType},
    };
    expectAnswers(h, exchanges);
    // The status codes alone would not show a request that was refused after it had taken effect,
    // so each place an effect could appear is looked at.
    EXPECT_TRUE(h.listener(kSlot1).wakeupBodies().empty());
    EXPECT_TRUE(h.forge.comments().empty());
    EXPECT_TRUE(h.slots().at(kSlot1).free());
    EXPECT_EQ(h.slots().at(kSlot1).OpenedPR, 0);
    // No state was ever saved: neither starting the dispatcher nor a rejected request creates the
    // file.
    EXPECT_FALSE(std::filesystem::exists(h.statePath()));
}

TEST(Router, AcceptedRequests) {
    Harness h({kSlot1});
    // The order matters. The PR is recorded first, then the slot is marked free, and the closing
    // /slots row shows opened_pr still at 12, so freeing does not clear it. The slot never had an
    // assignment, hence the zero time of year 1. The action_run row with 9007199254740991 is the
    // largest issue number taken, one below the value rejected above. White space after the
    // object, as in the /slot/free row, is allowed.
    const std::vector<Exchange> exchanges = {
        {"GET", "/healthz", "", 200, "", ""},
        {"POST", "/healthz", "x", 200, "", ""},
        {"DELETE", "/healthz", "", 200, "", ""},
        {"GET", "/queue", "", 200, "[]\n", jsonType},
        {"POST", "/wakeup", R"({"event":"push","repo":"dorvel/orvak"})", 200, "", ""},
        {"POST", "/wakeup",
         R"({"event":"action_run","repo":"dorvel/orvak","branch":"main","status":"failure"})", 200,
         "", ""},
        {"POST", "/wakeup",
         R"({"event":"action_run","repo":"dorvel/orvak","issue":9007199254740991})", 200, "", ""},
        {"POST", "/wakeup", R"({"event":""})", 200, "", ""},
        {"POST", "/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":12})", 200, "", ""},
        {"POST", "/slot/free", "{\"slot\":\"orvak-slot-1\"} \r\n", 200, "", ""},
        {"GET", "/slots", "", 200,
         R"({"queue_length":0,"slots":{"orvak-slot-1":{"Config":{"Name":"orvak-slot-1","URL":")" +
             h.listener(kSlot1).url() +
             R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":12}}})"
             "\n",
         jsonType},
    };
    expectAnswers(h, exchanges);
    // An ignored event gets the same empty 200 as one that was acted on, so the log is what tells
    // them apart.
    EXPECT_TRUE(h.logged("dispatcher: ignoring event type \"push\""));
    EXPECT_TRUE(h.logged(
        "dispatcher: action_run event repo=dorvel/orvak branch=main status=failure (no action)"));
    EXPECT_TRUE(h.logged("dispatcher: ignoring event type \"\""));
    EXPECT_TRUE(h.logged("dispatcher: slot orvak-slot-1 recorded opened PR #12"));
    EXPECT_TRUE(h.logged("dispatcher: slot orvak-slot-1 marked free"));
}

TEST(Router, ListingsShowAssignmentsAndQueueWithoutTokens) {
    HarnessOptions options;
    options.slotTokens[kSlot1] = "very-secret";
    Harness h({kSlot1}, options);
    // Issue 7 takes the single slot and 8 is queued, which puts one entry in each listing. The
    // angle brackets are there for the escaping check at the end.
    h.comment(7, "/claude <work>");
    h.comment(8, "/claude more");

    const net::HttpResponse slots = h.get("/slots");
    // Searches the raw text, so the token is found under whatever key it might appear.
    EXPECT_EQ(slots.body.find("very-secret"), std::string::npos);
    auto listing = nlohmann::json::parse(slots.body);
    EXPECT_EQ(listing["queue_length"], 1);
    const auto& entry = listing["slots"][kSlot1];
    EXPECT_EQ(entry["status"], "busy");
    EXPECT_EQ(entry["assigned_issue"], 7);
    EXPECT_EQ(entry["assigned_repo"], "dorvel/orvak");
    // Name and URL, as in the /slots row of AcceptedRequests. A further field in the listed config
    // fails here, which guards against showing a token by accident.
    EXPECT_EQ(entry["Config"].size(), 2u);

    const net::HttpResponse queue = h.get("/queue");
    // Fields with no value, such as the branch, the status and the Matrix room, are left out of a
    // queued event.
    EXPECT_EQ(
        queue.body,
        R"([{"evt":{"event":"issue_comment","repo":"dorvel/orvak","issue":8,"title":"Issue 8","user":"dev1","comment":"/claude more"},"intent":"more"}])"
        "\n");
    EXPECT_EQ(h.listener(kSlot1).wakeups()[0]["intent"], "<work>");
    EXPECT_NE(h.listener(kSlot1).wakeupBodies()[0].find(R"("intent":"\u003cwork\u003e")"),
              std::string::npos);
}

TEST(Router, BroadcastReachesEverySlotAndCountsFailures) {
    Harness h({"orvak-slot-1", "orvak-slot-2", "orvak-slot-3"});
    h.comment(1, "/claude busy one");  // busy slots get broadcasts too
    h.listener("orvak-slot-3").goDown();

    // The spaces inside this object do not reach the slots: the message is written anew, with the
    // event name added.
    const net::HttpResponse response = h.post("/broadcast", R"({ "message" : "hi" })");

    // A slot that cannot be reached is counted in the body and does not turn the answer into an
    // error.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"failed\":1,\"sent\":2}\n");
    EXPECT_EQ(response.header("Content-Type"), jsonType);
    // This slot got the dispatch for issue 1 before, so its last message is the broadcast. The
    // idle second slot has the broadcast as its sole message.
    EXPECT_EQ(h.listener("orvak-slot-1").wakeupBodies().back(),
              R"({"event":"broadcast","message":"hi"})");
    EXPECT_EQ(h.listener("orvak-slot-2").wakeupBodies(),
              std::vector<std::string>{R"({"event":"broadcast","message":"hi"})"});
    // Compared as a prefix because the text after the colon is the connection error, which the
    // test does not fix.
    EXPECT_TRUE(h.loggedPrefix("dispatcher: broadcast to slot orvak-slot-3 failed: Post \"" +
                               h.listener("orvak-slot-3").url() + "/wakeup\": "));
    EXPECT_TRUE(h.logged("dispatcher: broadcast sent=2 failed=1"));
}

}  // namespace
}  // namespace orvak::dispatcher::test
