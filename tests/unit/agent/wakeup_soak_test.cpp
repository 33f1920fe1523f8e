// Many notifications from several clients at once while another client drains /pending: each one
// is handed out exactly once and announced exactly once, whole.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/wakeup_listener.h"
#include "base/json.h"
#include "net/http_server.h"
#include "support/temp_dir.h"
#include "sys/unique_fd.h"

namespace orvak::agent {
namespace {

using namespace std::chrono_literals;

#if defined(ORVAK_SANITIZED)
constexpr int kNotifications = 4000;
#else
constexpr int kNotifications = 50000;
#endif
// Both possible counts divide evenly among the senders (4000 / 4 = 1000, 50000 / 4 = 12500). With
// a remainder the senders would post fewer than kNotifications and the totals at the end could not
// match.
constexpr int kSenders = 4;

std::string notification(int sender, int seq) {
    return R"({"event":"soak","sender":)" + std::to_string(sender) + R"(,"seq":)" +
           std::to_string(seq) + "}";
}

// Marks (sender, seq) of a decoded notification as seen; false when it was seen before or is
// malformed.
bool markSeen(const nlohmann::json& entry, std::vector<std::vector<int>>& seen) {
    if (!entry.is_object() || !entry.contains("sender") || !entry.contains("seq")) {
        return false;
    }
    // get<int> throws for a value that is not a number, so only the range of the two fields is
    // left to check.
    const int sender = entry["sender"].get<int>();
    const int seq = entry["seq"].get<int>();
    // Comes before the indexing below, so a garbled number fails the test instead of writing
    // outside the table.
    if (sender < 0 || sender >= kSenders || seq < 0 || seq >= kNotifications / kSenders) {
        return false;
    }
    // The table must start zero-filled: the first visit counts to 1 and passes, a repeat counts to
    // 2 and fails.
    return ++seen[sender][seq] == 1;
}

// Each thread makes its own client, and keep-alive lets its many requests share one connection.
httplib::Client client(std::uint16_t port) {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_connection_timeout(10s);
    c.set_read_timeout(30s);
    c.set_write_timeout(30s);
    return c;
}

TEST(WakeupListenerSoak, EveryNotificationIsDrainedOnceAndLoggedOnce) {
    orvak::testing::TempDir tmp;
    // The listener gets only the raw descriptor, so this owner is declared before it and is
    // destroyed after it.
    sys::UniqueFd log(
        ::open(tmp.file("wakeup.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);
    WakeupListenerOptions options;
    options.announceFd = log.get();
    options.maxPending = kNotifications;  // the drainer's pace must not matter here
    WakeupListener listener(std::move(options));
    net::HttpServer server;
    listener.installRoutes(server);
    // Port 0 lets the system pick a free port, so port() is read only once listen has succeeded.
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    std::thread serving([&server] { (void)server.serve(); });
    const std::uint16_t port = server.port();

    std::atomic<int> sendFailures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // The loop variable is captured by value because it changes while the thread runs; the
        // failure counter outlives the threads, which are joined below.
        senders.emplace_back([s, port, &sendFailures] {
            auto c = client(port);
            for (int i = 0; i < kNotifications / kSenders; ++i) {
                // The next post waits for this answer, so one sender's notifications arrive in seq
                // order, which the lastSeq check relies on.
                const auto answer = c.Post("/wakeup", notification(s, i), "application/json");
                if (!answer || answer->status != 200) {
                    ++sendFailures;
                    return;
                }
            }
        });
    }

    std::atomic<bool> sendersDone{false};
    // Only the drainer touches this until it is joined, so it needs no lock.
    std::vector<std::string> drains;
    std::atomic<int> drainFailures{0};
    std::thread drainer([&] {
        auto c = client(port);
        while (true) {
            // Read before the request: when it is true, every post has already been answered, so
            // this drain must hold all that is left. Read after the request, it could miss
            // notifications queued in between.
            const bool last = sendersDone.load();
            const auto answer = c.Get("/pending");
            if (!answer || answer->status != 200) {
                ++drainFailures;
                return;
            }
            drains.push_back(answer->body);
            if (last) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    for (auto& sender : senders) {
        sender.join();
    }
    // Set only after all senders are joined, since the drainer takes it to mean that nothing more
    // will come.
    sendersDone = true;
    drainer.join();
    server.close();
    serving.join();
    // Checked only now because a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the process.
    ASSERT_EQ(sendFailures.load(), 0);
    ASSERT_EQ(drainFailures.load(), 0);

    std::vector<std::vector<int>> drained(kSenders, std::vector<int>(kNotifications / kSenders, 0));
    // Starts at -1 so that seq 0 passes the strict comparison.
    std::vector<int> lastSeq(kSenders, -1);
    int drainedCount = 0;
    for (const auto& body : drains) {
        ASSERT_TRUE(body.ends_with("]\n"));
        const auto entries = json::parse(body);
        ASSERT_TRUE(entries && entries->is_array()) << body.substr(0, 200);
        for (const auto& entry : *entries) {
            ASSERT_TRUE(markSeen(entry, drained)) << entry.dump();
            const int sender = entry["sender"].get<int>();
            EXPECT_GT(entry["seq"].get<int>(), lastSeq[sender])
                << "one sender's notifications keep their order";
            lastSeq[sender] = entry["seq"].get<int>();
            ++drainedCount;
        }
    }
    // markSeen has ruled out repeats and foreign values, so an equal total also means that none is
    // missing.
    EXPECT_EQ(drainedCount, kNotifications);

    std::vector<std::vector<int>> logged(kSenders, std::vector<int>(kNotifications / kSenders, 0));
    const std::string text = tmp.readFile("wakeup.log");
    int loggedCount = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the log ends with a whole line";
        const std::string_view line(text.data() + start, end - start);
        ASSERT_TRUE(line.starts_with("WAKEUP ")) << line;
        // Skips the 7 characters of "WAKEUP ".
        const auto entry = json::parse(line.substr(7));
        ASSERT_TRUE(entry) << line;
        ASSERT_TRUE(markSeen(*entry, logged)) << line;
        ++loggedCount;
        start = end + 1;
    }
    EXPECT_EQ(loggedCount, kNotifications);
}

}  // namespace
}  // namespace orvak::agent
