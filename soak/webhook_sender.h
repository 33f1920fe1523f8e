#pragma once
// The forge's side of the soak: signed issue_comment webhooks at a steady rate, each carrying a
// "/claude soak-N" command, and the record of which ones the relay acknowledged with 202.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvak::soak {

/// The issue a webhook is about: most are follow-ups on the issues the slots hold (1 to `slots`),
/// every 250th is a new issue, which the dispatcher queues.
int64_t issueFor(int64_t marker, int64_t slots);

/// The body of the webhook with `marker` on `issue`, as the forge lays out an issue comment.
std::string webhookBody(const std::string& repo, int64_t issue, int64_t marker);

/// What the sender saw.
struct SenderCounts {
    uint64_t sent = 0;
    uint64_t accepted = 0;    // answered 202
    uint64_t refused = 0;     // answered otherwise
    uint64_t unanswered = 0;  // no answer (relay down, cut connection, time-out)
};

/// Sends webhooks from a few threads until stopped. Thread-safe.
class WebhookSender {
public:
    WebhookSender(std::string relayURL, std::string secret, std::string repo, int64_t slots);
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    /// Sends one webhook now with `marker` (outside the steady stream); whether it got 202.
    bool sendOne(int64_t marker);
    /// Starts the stream at `perSecond` webhooks a second, markers from `firstMarker` on.
    void start(double perSecond, int64_t firstMarker);
    /// Stops the stream and waits for the requests under way.
    void stop();

    SenderCounts counts() const;
    /// The markers answered 202.
    std::set<int64_t> acknowledged() const;

private:
    void run(std::size_t index, double perSecond);

    const std::string relayURL_;
    const std::string secret_;
    const std::string repo_;
    const int64_t slots_;
    std::atomic<int64_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    mutable std::mutex mu_;
    SenderCounts counts_;
    std::set<int64_t> acknowledged_;
};

}  // namespace orvak::soak
