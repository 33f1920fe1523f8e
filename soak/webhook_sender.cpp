/*
 * Sends signed forge webhooks at a steady rate from several threads and keeps count of the
 * answers. Each request takes the next marker, which decides its issue and appears in its comment
 * text, so it can be followed downstream. The counts and the acknowledged set are shared under mu_
 * and are final once stop() has returned.
 */
#include "soak/webhook_sender.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "relay/signature.h"

namespace orvak::soak {
namespace {

constexpr std::size_t kThreads = 6;
constexpr int64_t kNewIssueEvery = 250;
constexpr int64_t kFirstNewIssue = 1000;

}  // namespace

// With 8 slots, marker 9 gives issue 2, a follow-up on an issue already opened. Marker 249 gives
// 1249, a new issue, as does every 250th after it. slots must not be 0.
int64_t issueFor(int64_t marker, int64_t slots) {
    if (marker % kNewIssueEvery == kNewIssueEvery - 1) return kFirstNewIssue + marker;
    return 1 + marker % slots;
}

std::string webhookBody(const std::string& repo, int64_t issue, int64_t marker) {
    const nlohmann::ordered_json body = {
        {"action", "created"},
        {"issue", {{"number", issue}, {"title", fmt::format("Soak issue {}", issue)}}},
        {"comment",
         {{"body", fmt::format("/claude soak-{}", marker)}, {"user", {{"login", "soak"}}}}},
        {"repository", {{"full_name", repo}}},
        {"sender", {{"login", "soak"}}}};
    return body.dump();
}

WebhookSender::WebhookSender(std::string relayURL, std::string secret, std::string repo,
                             int64_t slots)
    : relayURL_(std::move(relayURL)),
      secret_(std::move(secret)),
      repo_(std::move(repo)),
      slots_(slots) {}

WebhookSender::~WebhookSender() { stop(); }

bool WebhookSender::sendOne(int64_t marker) {
    static thread_local const net::HttpClient client(std::chrono::seconds(10));
    const std::string body = webhookBody(repo_, issueFor(marker, slots_), marker);
    const auto answer =
        client.post(relayURL_ + "/forgejo", body,
                    {{"Content-Type", "application/json"},
                     {"X-Forgejo-Event", "issue_comment"},
                     {"X-Forgejo-Delivery", fmt::format("soak-delivery-{}", marker)},
                     {"X-Forgejo-Signature", relay::signBody(secret_, body)}});
    // Taken after the answer is in, so a slow request does not hold up the other threads.
    std::lock_guard lock(mu_);
    ++counts_.sent;
    if (!answer) {
        // The relay may have taken the webhook before it was killed, but without a 202 the marker
        // is not in the acknowledged set.
        ++counts_.unanswered;
    } else if (answer->status == 202) {
        ++counts_.accepted;
        acknowledged_.insert(marker);
        return true;
    } else {
        ++counts_.refused;
    }
    return false;
}

void WebhookSender::start(double perSecond, int64_t firstMarker) {
    next_ = firstMarker;
    stopping_ = false;
    for (std::size_t i = 0; i < kThreads; ++i) {
        // The rate is shared out: 250 per second over 6 threads is about 41.7 each, one request
        // every 24 ms.
        threads_.emplace_back([this, i, perSecond] { run(i, perSecond / kThreads); });
    }
}

void WebhookSender::run(std::size_t index, double perSecond) {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / perSecond));
    // Threads start spread over one interval so that the stream is even.
    std::chrono::steady_clock::time_point due =
        std::chrono::steady_clock::now() +
        interval * static_cast<int64_t>(index) / static_cast<int64_t>(kThreads);
    while (!stopping_) {
        std::this_thread::sleep_until(due);
        due += interval;
        sendOne(next_++);
        // A sender that fell behind (a slow answer) does not try to catch up in a burst.
        due = std::max(due, std::chrono::steady_clock::now() - interval);
    }
}

// Waits for requests still in flight. A second call finds no threads, so the destructor may follow
// an explicit stop.
void WebhookSender::stop() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

SenderCounts WebhookSender::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

std::set<int64_t> WebhookSender::acknowledged() const {
    std::lock_guard lock(mu_);
    return acknowledged_;
}

}  // namespace orvak::soak
