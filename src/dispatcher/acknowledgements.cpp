// Acknowledgements on the forge: stored with the change they acknowledge and posted after its
// save, so that a crash between the two leaves them in the state file, to be posted after the
// restart unless the forge shows them posted already.

#include <chrono>
#include <utility>
#include <vector>

#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace orvak::dispatcher {
namespace {

// How long before an acknowledgement was stored a comment of its text counts as it, for clocks of
// the forge and the dispatcher that differ a little.
constexpr std::chrono::minutes kAckClockSlack{1};

}  // namespace

Dispatcher::AckEntry Dispatcher::ackOn(const WakeupEvent& event, const std::string& by,
                                       std::string body, CommentKind kind,
                                       std::string_view context) const {
    return AckEntry{PendingAck{.Slot = by,
                               .Repo = event.Repo,
                               .Issue = event.Issue,
                               .Body = std::move(body),
                               .Kind = kind,
                               .At = clock()},
                    context};
}

uint64_t Dispatcher::noteAckLocked(AckEntry entry) {
    const uint64_t key = ++lastAckKey;
    pendingAcks.emplace(key, std::move(entry));
    publishLocked(AcksChanged);
    return key;
}

void Dispatcher::dropAck(uint64_t key) {
    std::lock_guard lock(mu);
    if (pendingAcks.erase(key) != 0) publishLocked(AcksChanged);
}

void Dispatcher::postAck(uint64_t key) {
    AckEntry entry;
    {
        std::lock_guard lock(mu);
        const auto found = pendingAcks.find(key);
        if (found == pendingAcks.end()) return;
        entry = found->second;
    }
    const PendingAck& ack = entry.Ack;
    if (auto posted = slotCommenter(ack.Slot).postComment(ack.Repo, ack.Issue, ack.Body); !posted) {
        logf("dispatcher: {} failed: {}", entry.FailureContext, posted.error().message());
        if (stopping()) {
            // Cut short by the shutdown: still stored, so the next start posts it.
            commentFailures.count(ack.Kind, "cancelled");
            return;
        }
        commentFailures.count(ack.Kind, commentFailureReason(posted.error()));
    }
    // The next save drops it from the state file; until then a restart finds it posted.
    dropAck(key);
}

void Dispatcher::recoverAcks() {
    std::vector<std::pair<uint64_t, PendingAck>> restored;
    {
        std::lock_guard lock(mu);
        for (const auto& [key, entry] : pendingAcks) restored.emplace_back(key, entry.Ack);
    }
    for (const auto& [key, ack] : restored) {
        const ForgejoCommenter& by = slotCommenter(ack.Slot);
        auto posted = by.hasComment(ack.Repo, ack.Issue, ack.Body,
                                    ack.At.add(-std::chrono::nanoseconds(kAckClockSlack)));
        if (posted && !*posted) {
            logf(
                "dispatcher: load: posting the acknowledgement on issue={} repo={} a restart kept "
                "from being posted",
                ack.Issue, ack.Repo);
            postAck(key);
            continue;
        }
        if (!posted && stopping()) return;  // still stored: the next start asks again
        if (posted) {
            logf(
                "dispatcher: load: the acknowledgement on issue={} repo={} was posted before the "
                "restart",
                ack.Issue, ack.Repo);
        } else {
            // Posting it unchecked could make it twice; it is counted like a failed post.
            logf(
                "dispatcher: load: acknowledgement on issue={} repo={} not posted: asking the "
                "forge whether it was failed: {}",
                ack.Issue, ack.Repo, posted.error().message());
            commentFailures.count(ack.Kind, commentFailureReason(posted.error()));
        }
        dropAck(key);
    }
    if (!restored.empty()) save();
}

}  // namespace orvak::dispatcher
