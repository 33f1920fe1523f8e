// Many requests at once: every request ends up delivered once or queued once, no slot holds two
// requests, and the state file matches memory.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "harness.h"

namespace orvak::dispatcher::test {
namespace {

TEST(Concurrency, ParallelWakeupsFreesAndListingsKeepTheInvariants) {
    const std::vector<std::string> names = {"orvak-slot-1", "orvak-slot-2", "orvak-slot-3"};
    Harness h(names);

    // Commenters send a fixed number of requests (bounded in time as well); a slot is freed after
    // every few answered requests, so the queue fills and drains whatever the machine's speed.
    constexpr int commenters = 3;
    constexpr int requestsPerThread = 40;
    constexpr int answersPerFree = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::atomic<int> answered{0};
    std::atomic<int> commentersLeft{commenters};
    auto commenting = [&] { return commentersLeft.load() > 0 && inTime(); };

    std::atomic<int> failures{0};
    // Runs one client's loop; an exception (no answer at all) counts as a failure.
    auto guarded = [&](std::function<void()> loop) {
        return [&failures, loop = std::move(loop)] {
            try {
                loop();
            } catch (const std::exception&) {
                ++failures;
            }
        };
    };
    std::vector<std::vector<int64_t>> requested(commenters);
    std::vector<std::thread> threads;
    for (int t = 0; t < commenters; ++t) {
        threads.emplace_back(guarded([&, t] {
            for (int i = 1; i <= requestsPerThread && inTime(); ++i) {
                const int64_t issue = (t + 1) * 1000 + i;
                requested[static_cast<std::size_t>(t)].push_back(issue);
                const auto response =
                    h.post("/wakeup", commentEvent(issue, "/claude task-" + std::to_string(issue)));
                if (response.status != 200) ++failures;
                ++answered;
            }
            --commentersLeft;
        }));
    }
    threads.emplace_back(guarded([&] {
        for (std::size_t i = 0; commenting(); ++i) {
            const int threshold = static_cast<int>(i + 1) * answersPerFree;
            while (answered.load() < threshold && commenting()) {
                std::this_thread::sleep_for(std::chrono::milliseconds{2});
            }
            const auto response =
                h.post("/slot/free", R"({"slot":")" + names[i % names.size()] + R"("})");
            if (response.status != 200) ++failures;
        }
    }));
    threads.emplace_back(guarded([&] {
        while (commenting()) {
            const auto slots = h.get("/slots");
            const auto queue = h.get("/queue");
            if (slots.status != 200 || queue.status != 200) ++failures;
            auto listing = nlohmann::json::parse(slots.body, nullptr, false);
            if (listing.is_discarded() || listing["slots"].size() != names.size()) ++failures;
        }
    }));
    for (std::thread& thread : threads) thread.join();
    h.dispatcher->waitForBackground();
    EXPECT_EQ(failures.load(), 0);

    // Every request was either delivered exactly once or is still queued, never both.
    std::map<int64_t, int> delivered;
    std::map<std::string, int64_t> lastDispatch;
    for (const std::string& name : names) {
        for (const nlohmann::json& message : h.listener(name).wakeups()) {
            ASSERT_EQ(message["event"], "dispatch");
            const int64_t issue = message["issue"].get<int64_t>();
            EXPECT_EQ(message["intent"], "task-" + std::to_string(issue));
            ++delivered[issue];
            lastDispatch[name] = issue;
        }
    }
    std::map<int64_t, int> queued;
    for (const QueuedWork& work : h.queue()) ++queued[work.Evt.Issue];

    std::set<int64_t> seen;
    for (const auto& [issue, times] : delivered) seen.insert(issue);
    for (const auto& [issue, times] : queued) seen.insert(issue);
    std::set<int64_t> asked;
    for (const auto& issues : requested) asked.insert(issues.begin(), issues.end());
    EXPECT_EQ(seen, asked);
    EXPECT_FALSE(asked.empty());
    int drains = 0;
    for (const std::string& line : h.logs()) {
        if (line.rfind("dispatcher: queue drain: assigned", 0) == 0) ++drains;
    }
    EXPECT_GT(drains, 0);  // queued requests were handed out while others arrived
    for (int64_t issue : asked) {
        const int times = (delivered.contains(issue) ? delivered.at(issue) : 0) +
                          (queued.contains(issue) ? queued.at(issue) : 0);
        EXPECT_EQ(times, 1) << "issue " << issue;
    }

    // A busy slot holds the request it was sent last; no two slots hold the same one.
    const auto slots = h.slots();
    std::set<int64_t> held;
    for (const auto& [name, slot] : slots) {
        if (!slot.busy()) continue;
        EXPECT_EQ(slot.AssignedIssue, lastDispatch[name]) << name;
        EXPECT_TRUE(held.insert(slot.AssignedIssue).second) << name;
    }

    // The state file equals memory.
    auto saved = decodeState(h.dir.readFile("state.json"));
    ASSERT_TRUE(saved) << saved.error().message();
    DispatcherState memory;
    for (const auto& [name, slot] : slots) {
        memory.Slots[name] = PersistedSlot{
            .Status = slot.Status,
            .AssignedIssue = slot.AssignedIssue,
            .AssignedRepo = slot.AssignedRepo,
            .AssignedAt = slot.AssignedAt,
            .OpenedPR = slot.OpenedPR,
            .LastSeen = slot.LastSeen,
            .Request = slot.Request ? std::optional<QueuedWork>(*slot.Request) : std::nullopt};
    }
    memory.Queue = h.queue();
    // Acknowledgements stay in the file until the save after their post: each one left there
    // was posted.
    const auto posted = h.forge.comments();
    for (const PendingAck& ack : saved->Acks) {
        EXPECT_TRUE(std::any_of(posted.begin(), posted.end(), [&](const auto& comment) {
            return comment.issue == ack.Issue && comment.body == ack.Body;
        })) << ack.Body;
    }
    saved->Acks.clear();
    EXPECT_EQ(*saved, memory);
}

}  // namespace
}  // namespace orvak::dispatcher::test
