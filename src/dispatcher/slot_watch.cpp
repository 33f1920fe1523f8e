// The liveness checks: busy slots whose listener stopped answering are lost and their work is
// handed on; lost slots that answer again are free; slots busy for too long are freed.

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace orvak::dispatcher {
namespace {

std::string handedOnText(const std::string& lost, const std::string& other) {
    return fmt::format("**{}** stopped answering — your request has been handed to **{}**.", lost,
                       other);
}

std::string requeuedText(const std::string& lost) {
    return fmt::format(
        "**{}** stopped answering — your request is back at the head of the queue and will be "
        "picked up when a slot becomes available.",
        lost);
}

std::string busyLimitText(const std::string& slot, std::chrono::nanoseconds limit) {
    return fmt::format(
        "**{}** was busy with this request for longer than {} — the slot has been freed and the "
        "request dropped.",
        slot, formatDuration(limit));
}

// The request a busy slot works on: the one it was handed, or, for an assignment restored from
// an older state file, its issue with the default intent (nothing for a chat request).
std::shared_ptr<const QueuedWork> heldRequest(const SlotState& slot) {
    // A stored request is returned as it is, with its id and intent. Without one, an assignment of
    // issue 12 in "o/r" becomes an issue comment event for o/r and 12 with the default intent and
    // an empty id.
    if (slot.Request) return slot.Request;
    if (slot.AssignedRepo.empty()) return nullptr;
    WakeupEvent event;
    event.Event = std::string(kEventIssueComment);
    event.Repo = slot.AssignedRepo;
    event.Issue = slot.AssignedIssue;
    return std::make_shared<const QueuedWork>(
        QueuedWork{.Evt = std::move(event), .Intent = std::string(kDefaultIntent), .ID = {}});
}

bool sameIssue(const WakeupEvent& a, const WakeupEvent& b) {
    return a.Repo == b.Repo && a.Issue == b.Issue;
}

}  // namespace

void Dispatcher::checkSlots() {
    // Copies, so that verifySlotIdentity below runs without mu held. They also record the state
    // each check was made against, which applyCheck compares with the slot's state afterwards.
    std::vector<std::pair<std::string, SlotState>> watched;
    {
        std::lock_guard lock(mu);
        for (const auto& [name, slot] : slots) {
            if (slot.busy() || slot.lost()) watched.emplace_back(name, slot);
        }
    }
    // The slots are checked one after another, so a slow answer delays the ones behind it. Results
    // are applied singly, and a shutdown in mid-round keeps those already applied.
    for (const auto& [name, checked] : watched) {
        if (stopping()) return;
        const Result<void> answer = verifySlotIdentity(checked.Config);
        // A check the shutdown cut short says nothing about the slot.
        if (stopping()) return;
        applyCheck(name, checked, answer);
    }
}

void Dispatcher::applyCheck(const std::string& name, const SlotState& checked,
                            const Result<void>& answer) {
    const Time at = clock();
    std::unique_lock lock(mu);
    SlotState& slot = slots.at(name);
    // The slot may have been freed or given other work while the check ran without the lock. The
    // answer then belongs to an earlier assignment and is dropped; the next round checks the slot
    // afresh.
    if (slot.Status != checked.Status || slot.AssignedAt != checked.AssignedAt ||
        slot.Request != checked.Request) {
        return;
    }
    if (slot.lost()) {
        // A lost slot that is still silent stays lost. Its request was already taken away by
        // loseSlot, so there is nothing more to do.
        if (!answer) return;
        slot.Status = kStatusFree;
        slot.LastSeen = at;
        publishLocked(SlotsChanged);
        lock.unlock();
        save();
        logf("dispatcher: slot {} answers again — marked free", name);
        startDrain();
        return;
    }

    if (answer) {
        slot.LastSeen = at;
        publishLocked(SlotsChanged);
    }
    // A limit of zero or less turns this off, and an assignment without a time has no age to
    // measure. This comes before the silence test, so a slot over the limit is freed and its
    // request dropped whether or not it answered. With a limit of two hours, a slot at exactly two
    // hours is left for a later round.
    if (maxBusy.count() > 0 && !slot.AssignedAt.isZero() && at.sub(slot.AssignedAt) > maxBusy) {
        freeOverBusy(lock, slot);
        return;
    }
    if (answer) {
        lock.unlock();
        save();
        return;
    }
    // Silent since the last answer, the assignment or the start of watching, the latest of them.
    Time since = watchingSince;
    for (const Time& mark : {slot.LastSeen, slot.AssignedAt}) {
        if (mark.after(since)) since = mark;
    }
    if (at.sub(since) < slotLostAfter) {
        lock.unlock();
        // The log line reads the copy in `checked`, since `slot` may be changed by others once the
        // lock is released.
        logf("dispatcher: slot {} check failed (issue={} repo={}): {}", name, checked.AssignedIssue,
             checked.AssignedRepo, answer.error().message());
        return;
    }
    loseSlot(lock, slot, since, answer.error());
}

void Dispatcher::freeOverBusy(std::unique_lock<std::mutex>& lock, SlotState& slot) {
    // Copied because the fields are cleared below, and the logging and comments that need them run
    // after the lock is released.
    const std::string name = slot.Config.Name;
    const int64_t issue = slot.AssignedIssue;
    const std::string issueRepo = slot.AssignedRepo;
    const std::shared_ptr<const QueuedWork> request = slot.Request;
    // The agent is told to stop, as for "/claude stop", so that it does not go on beside the
    // slot's next request.
    if (auto posted = postToSlot(slot.Config, stopMessage(issueRepo, issue)); !posted) {
        if (stopping()) return;
        logf("dispatcher: stop signal to slot {} failed: {}", name, posted.error().message());
    }
    slot.Status = kStatusFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.Request.reset();
    ++busyLimitFrees;
    publishLocked(SlotsChanged);
    lock.unlock();
    save();
    logf("dispatcher: slot {} busy for longer than {} (issue={} repo={}) — marked free", name,
         formatDuration(maxBusy), issue, issueRepo);
    {
        // The stored request supplies the event's other details, while repository and issue come
        // from the assignment, which is known even when no request was stored.
        WakeupEvent freed = request ? request->Evt : WakeupEvent{};
        freed.Repo = issueRepo;
        freed.Issue = issue;
        noteActivity(kActivityFreed, name, freed,
                     "busy for longer than " + formatDuration(maxBusy));
    }
    if (request) {
        tellRequester(*request, busyLimitText(name, maxBusy), CommentKind::BusyLimit);
    } else if (!issueRepo.empty()) {
        // An assignment without a stored request still names its issue, so the notice can go
        // there. With neither request nor repository there is nowhere to send it.
        WakeupEvent event;
        event.Repo = issueRepo;
        event.Issue = issue;
        comment(*commenter, event, busyLimitText(name, maxBusy), CommentKind::BusyLimit,
                "post busy-limit comment");
    }
    startDrain();
}

void Dispatcher::loseSlot(std::unique_lock<std::mutex>& lock, SlotState& slot,
                          const Time& silentSince, const Error& failure) {
    const std::string name = slot.Config.Name;
    const int64_t issue = slot.AssignedIssue;
    const std::string issueRepo = slot.AssignedRepo;
    // Must come before the fields are cleared, since heldRequest may rebuild the request from
    // them. The slot is then marked lost before deliverLocked looks for a taker.
    std::shared_ptr<const QueuedWork> request = heldRequest(slot);
    slot.Status = statusLost;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.Request.reset();
    ++lostSlots;

    std::string handedTo;
    std::size_t queueLength = 0;
    bool interrupted = false;
    if (request) {
        // A follow-up queued for the same issue meanwhile is the newer request: it goes in its
        // place, as when a queued request is updated.
        auto queued = std::find_if(queue.begin(), queue.end(), [&](const QueueEntryPtr& item) {
            return sameIssue(item->work().Evt, request->Evt);
        });
        if (queued != queue.end()) {
            // The copy is made before the erase, which drops the queue's own hold on the entry.
            request = std::make_shared<const QueuedWork>((*queued)->work());
            queue.erase(queued);
        }
        std::string other;
        const Outcome outcome = deliverLocked(*request, {}, other);
        // These three outcomes mean that a slot took the request. Any other one puts it at the
        // front of the queue, an interrupted delivery included, so that a shutdown does not lose
        // it.
        if (outcome == Outcome::FreeSlot || outcome == Outcome::PROwner ||
            outcome == Outcome::Sticky) {
            handedTo = other;
        } else {
            interrupted = outcome == Outcome::Interrupted;
            queue.push_front(std::make_shared<const QueueEntry>(*request));
            queueLength = queue.size();
        }
    }
    // Published once, after the slot and the queue have both reached their new state.
    publishLocked(SlotsChanged | QueueChanged);
    if (!handedTo.empty()) settleHandoffLocked(request->ID);
    lock.unlock();
    save();

    logf("dispatcher: slot {} lost: no answer since {} (issue={} repo={}): {}", name,
         formatRfc3339(silentSince), issue, issueRepo, failure.message());
    {
        WakeupEvent taken = request ? request->Evt : WakeupEvent{};
        taken.Repo = issueRepo;
        taken.Issue = issue;
        noteActivity(kActivityLost, name, taken, "no answer since " + formatRfc3339(silentSince));
    }
    // After an interrupted delivery the request is back in the queue and saved, but its requester
    // is not told during the shutdown.
    if (!request || interrupted) return;
    if (!handedTo.empty()) {
        logf("dispatcher: took back issue={} repo={} from lost slot={} and handed it to slot={}",
             request->Evt.Issue, request->Evt.Repo, name, handedTo);
        tellRequester(*request, handedOnText(name, handedTo), CommentKind::SlotLost);
    } else {
        logf(
            "dispatcher: took back issue={} repo={} from lost slot={} to the head of the queue "
            "(queue len={})",
            request->Evt.Issue, request->Evt.Repo, name, queueLength);
        tellRequester(*request, requeuedText(name), CommentKind::SlotLost);
    }
}

void Dispatcher::tellRequester(const QueuedWork& work, const std::string& text,
                               CommentKind kind) const {
    if (!work.Evt.Repo.empty()) {
        std::string kindName(commentKindName(kind));
        // A kind named "busy_limit" gives "post busy-limit comment", the form freeOverBusy writes
        // out itself.
        std::replace(kindName.begin(), kindName.end(), '_', '-');
        comment(*commenter, work.Evt, text, kind, fmt::format("post {} comment", kindName));
        return;
    }
    // A request with no repository is answered in its chat room. Without a room id or a room
    // client the message is skipped without a log line.
    if (work.Evt.MatrixRoomID.empty() || !rooms) return;
    if (auto sent = rooms->sendRoomMessage(work.Evt.MatrixRoomID, text); !sent) {
        logf("dispatcher: room message to {} failed: {}", work.Evt.MatrixRoomID,
             sent.error().message());
    }
}

}  // namespace orvak::dispatcher
