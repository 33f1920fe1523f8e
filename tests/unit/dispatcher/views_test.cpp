// GET /slots and /queue: answered from the latest published state, without waiting for a routing
// decision that is held up by a slot, and following every change.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

// One free slot and one queued request for issue 5.
const std::string viewsState = R"({
  "slots": {
    "orvak-slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "dorvel/orvak",
        "issue": 5,
        "title": "Docs \u003c3",
        "user": "dev1",
        "comment": "/claude write docs"
      },
      "intent": "write docs"
    }
  ]
})";

// Cancels the dispatcher's slot calls and joins the routing thread on every way out of a test.
struct RoutingThread {
    StopSignal& stop;
    std::thread thread;
    ~RoutingThread() {
        stop.requestStop();
        if (thread.joinable()) thread.join();
    }
};

TEST(Views, ListingsAnswerWhileASlotCallIsHeldOpen) {
    StopSignal stop;
    HarnessOptions options;
    options.serve = false;
    options.stop = &stop;
    options.slotTimeout = std::chrono::seconds{60};
    Harness h({kSlot1}, options);
    h.dir.writeFile("state.json", viewsState);
    h.dispatcher->load();
    h.startServer();
    // The slot's identity check is held open until the stop cancels it.
    h.listener(kSlot1).setDelay(std::chrono::seconds{60});

    std::atomic<bool> routed{false};
    std::atomic<int> routingStatus{0};
    RoutingThread routing{stop, std::thread([&] {
                              try {
                                  routingStatus =
                                      h.post("/wakeup", commentEvent(9, "/claude held")).status;
                              } catch (const std::exception&) {
                                  routingStatus = -1;
                              }
                              routed = true;
                          })};
    ASSERT_TRUE(eventually([&] { return h.listener(kSlot1).healthChecks() >= 1; }));

    const net::HttpClient reader(std::chrono::seconds{5});
    const auto slots = reader.get(h.baseUrl() + "/slots");
    const auto queue = reader.get(h.baseUrl() + "/queue");
    EXPECT_FALSE(routed.load());  // both answered while the routing decision was still open

    ASSERT_TRUE(slots) << slots.error().message();
    EXPECT_EQ(slots->status, 200);
    EXPECT_EQ(
        slots->body,
        R"({"queue_length":1,"slots":{"orvak-slot-1":{"Config":{"Name":"orvak-slot-1","URL":")" +
            h.listener(kSlot1).url() +
            R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})"
            "\n");
    ASSERT_TRUE(queue) << queue.error().message();
    EXPECT_EQ(queue->status, 200);
    EXPECT_EQ(
        queue->body,
        R"([{"evt":{"event":"issue_comment","repo":"dorvel/orvak","issue":5,"title":"Docs \u003c3","user":"dev1","comment":"/claude write docs"},"intent":"write docs"}])"
        "\n");

    stop.requestStop();
    routing.thread.join();
    EXPECT_EQ(routingStatus.load(), 503);  // cancelled: nothing changed, delivered again later
    EXPECT_EQ(h.get("/queue").body, queue->body);
}

TEST(Views, ListingsFollowEveryChange) {
    Harness h({kSlot1});
    auto listing = [&h] { return nlohmann::json::parse(h.get("/slots").body); };
    auto queued = [&h] { return nlohmann::json::parse(h.get("/queue").body); };
    EXPECT_EQ(h.get("/queue").body, "[]\n");

    h.comment(1, "/claude first");  // delivered: the slot turns busy
    EXPECT_EQ(listing()["slots"][kSlot1]["assigned_issue"], 1);
    EXPECT_EQ(listing()["queue_length"], 0);

    h.comment(2, "/claude second");  // queued
    EXPECT_EQ(listing()["queue_length"], 1);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0]["intent"], "second");

    h.comment(2, "/claude second, better");  // the queued request updated in place
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0]["intent"], "second, better");

    ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"orvak-slot-1","pr":33})").status, 200);
    EXPECT_EQ(listing()["slots"][kSlot1]["opened_pr"], 33);

    h.freeSlot(kSlot1);  // the drain hands the queued request to the freed slot
    h.dispatcher->waitForBackground();
    EXPECT_EQ(h.get("/queue").body, "[]\n");
    EXPECT_EQ(listing()["slots"][kSlot1]["assigned_issue"], 2);
    EXPECT_EQ(listing()["queue_length"], 0);
    EXPECT_EQ(listing()["slots"][kSlot1]["opened_pr"], 33);

    h.comment(2, "/claude stop");  // stopped: free again
    EXPECT_EQ(listing()["slots"][kSlot1]["status"], "free");
    EXPECT_FALSE(listing()["slots"][kSlot1].contains("opened_pr"));
}

}  // namespace
}  // namespace orvak::dispatcher::test
