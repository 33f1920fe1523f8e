// The handoff file: which slot a request is being handed to, kept until the state file holds the
// outcome, and asked about after a restart.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/handoff_file.h"
#include "sys/atomic_file.h"
#include "sys/os_error.h"

namespace orvak::dispatcher {

bool Dispatcher::noteHandoffLocked(const std::string& slot, const QueuedWork& work,
                                   const std::string& deliveryId) {
    if (handoffFile.empty()) return true;
    handoffs[work.ID] = Handoff{slot, work, deliveryId, 0};
    if (writeHandoffsLocked()) return true;
    handoffs.erase(work.ID);
    return false;
}

void Dispatcher::settleHandoffLocked(const std::string& requestId) {
    auto entry = handoffs.find(requestId);
    if (entry != handoffs.end()) entry->second.SettledAt = currentView()->version();
}

void Dispatcher::dropHandoffLocked(const std::string& requestId) {
    if (handoffs.erase(requestId) != 0) writeHandoffsLocked();
}

bool Dispatcher::writeHandoffsLocked() {
    if (handoffs.empty()) {
        if (::unlink(handoffFile.c_str()) != 0 && errno != ENOENT) {
            logf("dispatcher: handoff file: {}",
                 sys::pathError("remove", handoffFile, errno).message());
            return false;
        }
        return true;
    }
    if (auto written = writeState(handoffFile, encodeHandoffs(handoffs)); !written) {
        logf("dispatcher: handoff file: write failed: {}", written.error().error.message());
        sweepHandoffTemporaries = true;
        return false;
    }
    if (sweepHandoffTemporaries) {
        sweepHandoffTemporaries = false;
        for (const std::string& path : sys::removeLeftoverTemporaries(handoffFile)) {
            logf("dispatcher: handoff file: removed the leftover temporary file {}", path);
        }
    }
    return true;
}

void Dispatcher::recoverHandoffs() {
    if (handoffFile.empty()) return;
    auto text = readStateFile(handoffFile, stateLimit);
    if (!text) {
        if (text.error().kind != StateReadFailure::Missing) {
            logf("dispatcher: load: handoff file: {}", text.error().error.message());
        }
        return;
    }
    auto recorded = decodeHandoffs(*text);
    if (!recorded) {
        logf("dispatcher: load: handoff file {} unreadable: {}", handoffFile,
             recorded.error().message());
        return;
    }
    bool changed = false;
    // The acknowledgements of requests kept at their slot that were not stored before the crash.
    std::vector<uint64_t> unacknowledged;
    for (const auto& entry : *recorded) {
        // Named references, not a structured binding: the lambdas below capture them.
        const std::string& id = entry.first;
        const Handoff& handoff = entry.second;
        const std::string& name = handoff.Slot;
        SlotConfig config;
        {
            std::lock_guard lock(mu);
            auto slot = slots.find(name);
            if (slot == slots.end()) continue;
            // The state file holds the outcome already.
            if (slot->second.Request && slot->second.Request->ID == id) continue;
            config = slot->second.Config;
        }
        const WakeupEvent& event = handoff.Work.Evt;
        auto held = slotHolds(config, handoff.Work.ID);
        if (held && !*held) {
            logf("dispatcher: load: slot {} does not hold request {} (issue={} repo={})", name,
                 handoff.Work.ID, event.Issue, event.Repo);
            continue;
        }
        if (held) {
            logf("dispatcher: load: slot {} holds request {} (issue={} repo={}): kept there", name,
                 handoff.Work.ID, event.Issue, event.Repo);
        } else {
            logf(
                "dispatcher: load: slot {} may hold request {} (issue={} repo={}; asking failed: "
                "{}): kept there",
                name, handoff.Work.ID, event.Issue, event.Repo, held.error().message());
        }
        bool followUp = false;
        bool acknowledged = true;
        {
            std::lock_guard lock(mu);
            // Still queued, or its delivery not yet acted on: the state file was not saved after
            // the call, so its acknowledgement was not posted either.
            const auto queuedBefore = queue.size();
            queue.erase(
                std::remove_if(queue.begin(), queue.end(),
                               [&](const QueueEntryPtr& item) { return item->work().ID == id; }),
                queue.end());
            acknowledged = handoff.DeliveryID.empty() ? queue.size() == queuedBefore
                                                      : deliveries.contains(handoff.DeliveryID);
            SlotState& slot = slots.at(name);
            followUp =
                slot.busy() && slot.AssignedRepo == event.Repo && slot.AssignedIssue == event.Issue;
            if (!slot.busy()) assignLocked(slot, handoff.Work);
            deliveries.remember(handoff.DeliveryID);
            changed = true;
            if (!acknowledged && !event.Repo.empty()) {
                const QueuedWork& work = handoff.Work;
                unacknowledged.push_back(noteAckLocked(
                    followUp ? ackOn(event, name, followUpText(name, work.Intent),
                                     CommentKind::FollowUp, "post follow-up ack comment")
                             : ackOn(event, name, pickedUpText(name, work.Intent),
                                     CommentKind::PickedUp, "post ack comment")));
            }
        }
    }
    if (changed) {
        std::lock_guard lock(mu);
        publishLocked(SlotsChanged | QueueChanged | DeliveriesChanged);
    }
    // Once the state file holds what the handoffs decided, they are not needed any more; the
    // acknowledgements follow the save, as they do a dispatch.
    if (!save()) return;
    {
        std::lock_guard lock(mu);
        writeHandoffsLocked();
    }
    for (const uint64_t key : unacknowledged) postAck(key);
}

}  // namespace orvak::dispatcher
