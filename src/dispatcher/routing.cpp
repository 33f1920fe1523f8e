/*
 * Decides what becomes of a request: it goes to a slot, waits in the queue, stops a slot's work or
 * is refused. The event handlers filter and check an event, then call dispatchIssue or
 * stopSlotForIssue; dispatchIssue lets deliverLocked look for a slot and queues the request when
 * none takes it, and tryDrainQueue later hands queued requests out. The slots, the queue, the
 * items being handed out and the remembered deliveries are shared under `mu`, which the callers of
 * the ...Locked methods hold. A change is made and published under the lock, saved after the lock
 * is released, and acknowledged to the requester after that.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/code_span.h"
#include "dispatcher/dispatcher.h"
#include "events/hidden_fields.h"

namespace orvak::dispatcher {

namespace {

constexpr std::string_view kStopAckText = "Stopping work on this issue.";
constexpr std::string_view kQueuedAckText =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

// The author, the text and the room do not count: a second request for issue 12 of a repository
// updates the one already queued instead of waiting behind it.
bool sameRequest(const WakeupEvent& a, const WakeupEvent& b) {
    return a.Repo == b.Repo && a.Issue == b.Issue;
}

std::string stickyQueuedText(const std::string& slot) {
    return fmt::format(
        "**{}** is not answering — your follow-up has been queued and will be picked up when a "
        "slot becomes available.",
        slot);
}

}  // namespace

// The intent is echoed as a code span: posted under the bot's name, it must not link, embed or
// mention anything its author wrote.
std::string pickedUpText(const std::string& slot, const std::string& intent) {
    return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, codeSpan(intent));
}

std::string followUpText(const std::string& slot, const std::string& intent) {
    return fmt::format("**{}** received your follow-up: {}", slot, codeSpan(intent));
}

// Makes the slot the holder of `work`; called once the slot has been handed the request. OpenedPR
// is left as it is, so the pull request branch of deliverLocked clears it itself. The work is
// stored as a shared constant, so copies of the slot's state share one request.
void Dispatcher::assignLocked(SlotState& slot, const QueuedWork& work) const {
    const Time now = clock();
    slot.Status = kStatusBusy;
    slot.AssignedIssue = work.Evt.Issue;
    slot.AssignedRepo = work.Evt.Repo;
    slot.AssignedAt = now;
    slot.LastSeen = now;
    slot.Request = std::make_shared<const QueuedWork>(work);
}

// Answers in three ways: true lets the request go on, false means it was refused and the refusal
// already posted, and nullopt means the check failed during a shutdown, so nothing is decided and
// the request has to come again. Without a collaborator check configured, everyone may trigger.
std::optional<bool> Dispatcher::mayTrigger(const WakeupEvent& event) const {
    if (!collaborators) return true;
    const auto allowed = collaborators->isCollaborator(event.Repo, event.User);
    if (allowed && *allowed) return true;
    // Only a shutdown leaves the question open. At any other time a failed check falls through to
    // the refusal below, just as a clear "no" does.
    if (!allowed && stopping()) return std::nullopt;
    if (allowed) {
        logf("dispatcher: refused /claude from {} on {}#{}: not a collaborator", quote(event.User),
             event.Repo, event.Issue);
        noteActivity(kActivityRefused, "", event, "not a collaborator");
    } else {
        logf("dispatcher: refused /claude from {} on {}#{}: collaborator check failed: {}",
             quote(event.User), event.Repo, event.Issue, allowed.error().message());
        noteActivity(kActivityRefused, "", event, "collaborator check failed");
    }
    // Both kinds of refusal post the same text; only the log and the activity entry tell a
    // non-collaborator from a failed check.
    comment(*commenter, event, kCollaboratorsOnlyText, CommentKind::Refusal,
            "post refusal comment");
    return false;
}

// Works on its own copy of the event, which removeHiddenText edits in place, and logs only when
// something was removed. The handlers for comments and chat messages call it on what they receive,
// so they do not depend on their caller having done so.
WakeupEvent Dispatcher::withoutHiddenText(WakeupEvent event) const {
    if (keepHiddenText) return event;
    const events::HiddenText removed = events::removeHiddenText(event);
    if (removed.any()) {
        logf("dispatcher: removed hidden text from {} event issue={} repo={} user={}: {}",
             quote(event.Event), event.Issue, quote(event.Repo), quote(event.User),
             events::describe(removed));
    }
    return event;
}

// The cheap tests come first: a comment without a command ends before any lock or remote check,
// and a delivery already acted on ends before its author is looked up. Interrupted makes
// handleWakeup answer 503, so the sender delivers the event again; Done acknowledges it, even when
// nothing was done.
Handling Dispatcher::handleIssueComment(const WakeupEvent& received,
                                        const std::string& deliveryId) {
    const WakeupEvent event = withoutHiddenText(received);
    const ClaudeCommand command = parseClaudeCommand(event.Comment);
    if (!command.found) return Handling::Done;
    if (stopping()) return Handling::Interrupted;
    if (auto repeated = redelivery(event, deliveryId)) return *repeated;
    const auto allowed = mayTrigger(event);
    if (!allowed) return Handling::Interrupted;
    if (!*allowed) return Handling::Done;
    if (!command.stop) {
        return dispatchIssue(command.intent.empty() ? std::string(kDefaultIntent) : command.intent,
                             event, deliveryId);
    }
    // The acknowledgement below is posted for any Done, which stopSlotForIssue also returns when
    // no slot was working on the issue. Interrupted means the slot could not be told to stop, so
    // there is nothing to acknowledge yet.
    if (const Handling stopped = stopSlotForIssue(event.Repo, event.Issue, deliveryId);
        stopped != Handling::Done) {
        return stopped;
    }
    comment(*commenter, event, std::string(kStopAckText), CommentKind::Stop,
            "post stop-ack comment");
    return Handling::Done;
}

// The whole trimmed message is the intent, with no command word looked for; a blank one becomes
// the default intent. Repeated deliveries are not tested here because dispatchIssue tests them
// itself under the lock.
Handling Dispatcher::handleMatrixMessage(const WakeupEvent& received,
                                         const std::string& deliveryId) {
    const WakeupEvent event = withoutHiddenText(received);
    std::string intent = trimSpace(event.Comment);
    if (intent.empty()) intent = kDefaultIntent;
    logf("dispatcher: matrix_message room={} user={} intent={}", event.MatrixRoomID, event.User,
         quote(intent));
    return dispatchIssue(intent, event, deliveryId);
}

// The pull request's number is matched against the issue a slot is assigned to, so a free slot
// that merely has it as OpenedPR is left alone.
Handling Dispatcher::handlePullRequestClosed(const WakeupEvent& event,
                                             const std::string& deliveryId) {
    if (auto repeated = redelivery(event, deliveryId)) return *repeated;
    logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", event.Issue, event.Status,
         event.Repo);
    return stopSlotForIssue(event.Repo, event.Issue, deliveryId);
}

// Returns nullopt for a delivery to act on, otherwise the answer to give for a repeat. An empty id
// cannot be recognised, so such an event counts as new. This is only an early exit: the lock is
// released before the caller acts, and two copies may both pass here, so dispatchIssue and
// stopSlotForIssue test again under the lock that covers their change.
std::optional<Handling> Dispatcher::redelivery(const WakeupEvent& event,
                                               const std::string& deliveryId) {
    if (deliveryId.empty()) return std::nullopt;
    {
        std::lock_guard lock(mu);
        if (!deliveries.contains(deliveryId)) return std::nullopt;
    }
    logf("dispatcher: delivery {} for issue={} repo={} was acted on before: not acting again",
         quote(deliveryId), event.Issue, event.Repo);
    // Answered once the change it made is stored.
    return save() ? Handling::Done : Handling::NotStored;
}

// A slot that tryDrainQueue is handing an item to still has the free status while `mu` is released
// for the calls to it. Without the second test a new request could be given to the same slot.
bool Dispatcher::availableLocked(const std::string& slotName, const SlotState& slot) const {
    return slot.free() && !draining.contains(slotName);
}

// Tries the slot already busy with this issue, then the free slot that opened this pull request,
// then the free slots in map order. `mu` stays held during the calls to the slots, so no other
// request is placed meanwhile. It updates the slot's state, but leaves remembering the delivery,
// publishing and settling the handoff to dispatchIssue. `slotName` is meaningful for a placed
// request and for StickyDown, where it names the slot that did not answer.
Dispatcher::Outcome Dispatcher::deliverLocked(const QueuedWork& work, const std::string& deliveryId,
                                              std::string& slotName) {
    const WakeupEvent& event = work.Evt;
    auto sticky = std::find_if(slots.begin(), slots.end(), [&](const auto& entry) {
        const SlotState& slot = entry.second;
        return slot.busy() && slot.AssignedRepo == event.Repo && slot.AssignedIssue == event.Issue;
    });
    if (sticky != slots.end()) {
        const SlotConfig& config = sticky->second.Config;
        slotName = sticky->first;
        // The handoff is noted before the slot is called, here and in the branches below: if the
        // call is cut off, the record shows which slot may hold the request. A refusal drops the
        // record again, while an interruption leaves it in place.
        if (!noteHandoffLocked(slotName, work, deliveryId)) return Outcome::NotStored;
        Error failure;
        const Handover handover = handOver(config, work, failure);
        if (handover == Handover::Interrupted) return Outcome::Interrupted;
        if (handover == Handover::Refused) {
            dropHandoffLocked(work.ID);
            // Queued rather than dropped: the liveness checks hand the slot's work on once it
            // is lost, and the queued follow-up with it.
            logf("dispatcher: sticky slot {} unreachable: {}", config.Name, failure.message());
            return Outcome::StickyDown;
        }
        // Whatever is neither a refusal nor an interruption counts as delivered, but only Taken
        // renews the time the slot was last seen.
        if (handover == Handover::Taken) sticky->second.LastSeen = clock();
        return Outcome::Sticky;
    }

    // An OpenedPR of 0 means no pull request, so without this test a request with issue 0 would
    // match the first free slot that has none and be treated as that slot's pull request.
    if (event.Issue != 0) {
        auto owner = std::find_if(slots.begin(), slots.end(), [&](const auto& entry) {
            return availableLocked(entry.first, entry.second) &&
                   entry.second.OpenedPR == event.Issue;
        });
        if (owner != slots.end()) {
            SlotState& slot = owner->second;
            const SlotConfig& config = slot.Config;
            if (auto identity = verifySlotIdentity(config); !identity) {
                if (stopping()) return Outcome::Interrupted;
                logf("dispatcher: PR-owner slot {} identity check failed: {}", config.Name,
                     identity.error().message());
                // GivenUp ends the request here: unlike in the loop below no other slot is tried,
                // and dispatchIssue does not queue it.
                return Outcome::GivenUp;
            }
            if (!noteHandoffLocked(owner->first, work, deliveryId)) return Outcome::NotStored;
            Error failure;
            const Handover handover = handOver(config, work, failure);
            if (handover == Handover::Interrupted) return Outcome::Interrupted;
            if (handover == Handover::Refused) {
                dropHandoffLocked(work.ID);
                logf("dispatcher: PR-owner slot {} unreachable: {}", config.Name,
                     failure.message());
                return Outcome::GivenUp;
            }
            assignLocked(slot, work);
            // The pull request is now the slot's assigned issue, so follow-ups find it through the
            // busy-slot search above. withdrawUnsaved puts the number back from the event if the
            // assignment has to be undone.
            slot.OpenedPR = 0;
            slotName = owner->first;
            return Outcome::PROwner;
        }
    }

    for (auto& [name, slot] : slots) {
        if (!availableLocked(name, slot)) continue;
        const SlotConfig& config = slot.Config;
        if (auto identity = verifySlotIdentity(config); !identity) {
            if (stopping()) return Outcome::Interrupted;
            logf("dispatcher: slot {} identity check failed: {}", config.Name,
                 identity.error().message());
            // A slot that fails its check or refuses the work only costs this attempt; the next
            // free slot is tried.
            continue;
        }
        if (!noteHandoffLocked(name, work, deliveryId)) return Outcome::NotStored;
        Error failure;
        const Handover handover = handOver(config, work, failure);
        // The loop must not go on after an interrupted call: the slot may have received the
        // request, and offering it to the next one could put two slots on the same work.
        if (handover == Handover::Interrupted) return Outcome::Interrupted;
        if (handover == Handover::Refused) {
            dropHandoffLocked(work.ID);
            logf("dispatcher: slot {} unreachable: {}", config.Name, failure.message());
            continue;
        }
        assignLocked(slot, work);
        slotName = name;
        return Outcome::FreeSlot;
    }
    // Reached when no slot was free or each free one failed; dispatchIssue then queues the
    // request.
    return Outcome::NotPlaced;
}

// Builds the comment that tells the requester the outcome, or nothing where there is none to post.
// `stickyDown` is passed separately because dispatchIssue has already turned StickyDown into
// Queued by then, while `slotName` still names the silent slot.
std::optional<Dispatcher::AckEntry> Dispatcher::dispatchAck(Outcome outcome,
                                                            const std::string& slotName,
                                                            const std::string& intent,
                                                            const WakeupEvent& event,
                                                            bool stickyDown) const {
    // Without a repository, as with a chat request that names none, there is no issue to comment
    // on.
    if (event.Repo.empty()) return std::nullopt;
    const auto entry = [&](const std::string& by, std::string body, CommentKind kind,
                           std::string_view context) {
        return ackOn(event, by, std::move(body), kind, context);
    };
    switch (outcome) {
        case Outcome::Sticky:
            return entry(slotName, followUpText(slotName, intent), CommentKind::FollowUp,
                         "post follow-up ack comment");
        case Outcome::PROwner:
            return entry(slotName, pickedUpText(slotName, intent), CommentKind::PickedUp,
                         "post PR-owner ack comment");
        case Outcome::FreeSlot:
            return entry(slotName, pickedUpText(slotName, intent), CommentKind::PickedUp,
                         "post ack comment");
        case Outcome::Queued:
            return entry({}, stickyDown ? stickyQueuedText(slotName) : std::string(kQueuedAckText),
                         CommentKind::Queued, "post queued-ack comment");
        case Outcome::Updated:
            return entry({},
                         fmt::format("Your request is already queued — updated the intent to: {}",
                                     codeSpan(intent)),
                         CommentKind::QueueUpdate, "post queue-update-ack comment");
        // NotPlaced and StickyDown have become Queued, Updated or QueueFull before this is called,
        // and a full queue is reported by refuseQueueFull instead.
        case Outcome::GivenUp:
        case Outcome::Duplicate:
        case Outcome::QueueFull:
        case Outcome::Interrupted:
        case Outcome::NotPlaced:
        case Outcome::StickyDown:
        case Outcome::NotStored:
            break;
    }
    return std::nullopt;
}

// Works in three steps: under `mu` it places or queues the request and notes the acknowledgement,
// then it saves without the lock, and last it either undoes an unsaved change or logs and
// acknowledges it. Interrupted and NotStored ask the sender to deliver again. Done does not, and
// is also the answer to a request that was given up or met a full queue.
Handling Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& event,
                                   const std::string& deliveryId) {
    // The fresh ID ties the handoff record to this request and lets withdrawUnsaved see whether
    // the slot still holds this one rather than a later request for the same issue.
    const QueuedWork work{.Evt = event, .Intent = intent, .ID = newRequestId()};
    std::string slotName;
    Outcome outcome;
    std::size_t queueLength = 0;
    bool stickyDown = false;
    // The queue entry this request added and the one it replaced, to undo an unsaved change.
    QueueEntryPtr added;
    QueueEntryPtr replaced;
    // Its acknowledgement, while pending (0: none).
    uint64_t ackKey = 0;
    {
        std::lock_guard lock(mu);
        // Tested under the same lock as the change below, so of two copies arriving together the
        // second finds the first one's id.
        if (deliveries.contains(deliveryId)) {
            outcome = Outcome::Duplicate;
        } else {
            outcome = stopping() ? Outcome::Interrupted : deliverLocked(work, deliveryId, slotName);
        }
        // Kept apart because `outcome` is overwritten below, and the acknowledgement still has to
        // say that the slot is not answering.
        stickyDown = outcome == Outcome::StickyDown;
        if (outcome == Outcome::NotPlaced || stickyDown) {
            auto queued = std::find_if(queue.begin(), queue.end(), [&](const QueueEntryPtr& item) {
                return sameRequest(item->work().Evt, event);
            });
            // An update keeps the time the request first joined the queue.
            auto entry = std::make_shared<const QueueEntry>(
                work, queued != queue.end() ? (*queued)->queuedAt() : clock());
            if (!queueHasRoomLocked(*entry, queued != queue.end() ? queued->get() : nullptr)) {
                outcome = Outcome::QueueFull;
            } else {
                // A second reference, as `entry` is moved into the queue: undoQueued later finds
                // the entry by this pointer.
                added = entry;
                if (queued != queue.end()) {
                    // The new entry takes over the old one's position, so an update does not send
                    // the request to the back of the queue.
                    replaced = std::move(*queued);
                    *queued = std::move(entry);
                    outcome = Outcome::Updated;
                } else {
                    queue.push_back(std::move(entry));
                    outcome = Outcome::Queued;
                }
                // Remembered in the same locked step as the change itself, so a repeat cannot
                // arrive between the two and be queued twice.
                deliveries.remember(deliveryId);
                publishLocked(QueueChanged | DeliveriesChanged);
            }
            queueLength = queue.size();
        } else if (outcome == Outcome::PROwner || outcome == Outcome::FreeSlot ||
                   outcome == Outcome::Sticky) {
            deliveries.remember(deliveryId);
            publishLocked(SlotsChanged | DeliveriesChanged);
            settleHandoffLocked(work.ID);
        }
        // Stored by the save below with the change it acknowledges, posted after it.
        if (auto ack = dispatchAck(outcome, slotName, intent, event, stickyDown)) {
            ackKey = noteAckLocked(std::move(*ack));
        }
    }
    if (outcome == Outcome::Duplicate) {
        logf("dispatcher: delivery {} for issue={} repo={} was acted on before: not acting again",
             quote(deliveryId), event.Issue, event.Repo);
        // Answered once the change it made is stored.
        return save() ? Handling::Done : Handling::NotStored;
    }
    if (outcome == Outcome::Interrupted) return Handling::Interrupted;
    if (outcome == Outcome::GivenUp) return Handling::Done;
    if (outcome == Outcome::NotStored) {
        // Nothing was handed over or changed in this case, so there is nothing to undo: the
        // request is counted, logged and left to be delivered again.
        ++notStored;
        logf(
            "dispatcher: request for issue={} repo={} refused: the handoff file could not be "
            "written",
            event.Issue, event.Repo);
        return Handling::NotStored;
    }
    if (outcome == Outcome::QueueFull) {
        // Answered as done, since the requester is told directly and a repeat by the sender is not
        // asked for.
        refuseQueueFull(intent, event, queueLength);
        return Handling::Done;
    }
    // Unsaved, a queued or merged request is taken out again and refused, so that its sender
    // delivers it again; one handed to a slot is withdrawn from it where it can be.
    if (!save()) {
        // When undoQueued returns true the entry has already left the queue, so the request
        // stands: control falls through to the normal logging and acknowledgement despite the
        // failed save.
        if (added && !undoQueued(added, replaced, deliveryId)) {
            dropAck(ackKey);
            return Handling::NotStored;
        }
        if (outcome == Outcome::Sticky || outcome == Outcome::PROwner ||
            outcome == Outcome::FreeSlot) {
            withdrawUnsaved(outcome, slotName, work, deliveryId, ackKey);
            return Handling::NotStored;
        }
    }

    switch (outcome) {
        case Outcome::Sticky:
            logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                 event.Issue, event.Repo, slotName);
            noteActivity(kActivityFollowUp, slotName, event, firstLine(intent));
            break;
        case Outcome::PROwner:
            logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                 event.Issue, event.Repo, slotName);
            noteActivity(kActivityAssigned, slotName, event, firstLine(intent));
            break;
        case Outcome::FreeSlot:
            logf("dispatcher: assigned issue={} repo={} to slot={}", event.Issue, event.Repo,
                 slotName);
            noteActivity(kActivityAssigned, slotName, event, firstLine(intent));
            break;
        case Outcome::Queued:
            logf("dispatcher: queued issue={} repo={} (queue len={})", event.Issue, event.Repo,
                 queueLength);
            noteActivity(kActivityQueued, "", event, firstLine(intent));
            break;
        case Outcome::Updated:
            logf("dispatcher: updated queued intent for issue={} repo={}", event.Issue, event.Repo);
            noteActivity(kActivityUpdated, "", event, firstLine(intent));
            break;
        case Outcome::GivenUp:
        case Outcome::Duplicate:
        case Outcome::QueueFull:
        case Outcome::Interrupted:
        case Outcome::NotPlaced:
        case Outcome::StickyDown:
        case Outcome::NotStored:
            break;
    }
    // The key is still 0 when dispatchAck had nothing to say.
    postAck(ackKey);
    return Handling::Done;
}

// Takes a request back from the slot it was just handed to, after the save failed; dispatchIssue
// answers NotStored whether or not this works. A follow-up is not withdrawn: the stop message
// names only the repository and issue, so it would also end the work the slot already had.
void Dispatcher::withdrawUnsaved(Outcome outcome, const std::string& slotName,
                                 const QueuedWork& work, const std::string& deliveryId,
                                 uint64_t ackKey) {
    ++notStored;
    const WakeupEvent& event = work.Evt;
    bool withdrawn = false;
    if (outcome != Outcome::Sticky) {
        std::lock_guard lock(mu);
        SlotState& slot = slots.at(slotName);
        // Only while the slot still has this request (not freed or handed on meanwhile).
        if (slot.Request && slot.Request->ID == work.ID) {
            // The slot is freed only once it has accepted the stop message. If that fails it stays
            // busy with the request, as it may still be working on it.
            if (auto posted = postToSlot(slot.Config, stopMessage(event.Repo, event.Issue));
                !posted) {
                logf("dispatcher: stop signal to slot {} failed: {}", slotName,
                     posted.error().message());
            } else {
                slot.Status = kStatusFree;
                slot.AssignedIssue = 0;
                slot.AssignedRepo.clear();
                slot.Request.reset();
                // A pull request's owner stays its owner.
                if (outcome == Outcome::PROwner) slot.OpenedPR = event.Issue;
                // The sender will deliver the request again; with its id still remembered, the
                // repeat would be taken for one already acted on and never placed.
                deliveries.forget(deliveryId);
                dropHandoffLocked(work.ID);
                publishLocked(SlotsChanged | DeliveriesChanged);
                withdrawn = true;
            }
        }
    }
    // The delivery stays remembered here, so the repeat that follows the 503 does not start the
    // work twice: it only tries the save again. The acknowledgement is still posted, because the
    // slot goes on with the request.
    if (!withdrawn) {
        logf(
            "dispatcher: request for issue={} repo={} answered 503: the state file could not be "
            "saved; slot {} keeps it",
            event.Issue, event.Repo, slotName);
        postAck(ackKey);
        return;
    }
    dropAck(ackKey);
    // Should a later save have written the assignment after all, the file loses it again.
    save();
    logf(
        "dispatcher: request for issue={} repo={} refused: the state file could not be saved; slot "
        "{} was told to stop it",
        event.Issue, event.Repo, slotName);
    // The slot is free again and may take a request that was waiting.
    startDrain();
}

// Checks three limits: the size of the record, the number of entries and their total bytes. An
// update adds no entry, so it skips the count and its old version is left out of the sum. With a
// limit of 1000 bytes and entries of 400 and 500 waiting, replacing the first by one of 450 gives
// 450 + 500 = 950 and fits.
bool Dispatcher::queueHasRoomLocked(const QueueEntry& entry, const QueueEntry* replaced) const {
    std::size_t bytes = entry.persisted().size();
    // With a maximum of 10, eight waiting items and two being handed out already fill the queue
    // for a new request.
    if (bytes > kMaxRecordBytes) return false;
    // Items being handed out are kept in the state file's queue until their slot has them.
    if (replaced == nullptr && queue.size() + draining.size() >= maxQueue) return false;
    for (const QueueEntryPtr& item : queue) {
        if (item.get() != replaced) bytes += item->persisted().size();
    }
    for (const auto& [name, item] : draining) bytes += item->persisted().size();
    return bytes <= maxQueueBytes;
}

// The QueuedWork only carries the event and intent to tellRequester; its ID is empty because the
// request is not handed to a slot.
void Dispatcher::refuseQueueFull(const std::string& intent, const WakeupEvent& event,
                                 std::size_t queueLength) {
    ++queueFullRefusals;
    logf("dispatcher: queue full: refused issue={} repo={} (queue len={}, max {})", event.Issue,
         event.Repo, queueLength, maxQueue);
    tellRequester(QueuedWork{.Evt = event, .Intent = intent, .ID = {}}, std::string(kQueueFullText),
                  CommentKind::QueueFull);
}

// Returns true when the entry is no longer in the queue and the request stands, false when it was
// taken out and the sender has to deliver it again. Called without `mu`, which it takes itself and
// releases before saving.
bool Dispatcher::undoQueued(const QueueEntryPtr& added, QueueEntryPtr replaced,
                            const std::string& deliveryId) {
    {
        std::lock_guard lock(mu);
        // The search compares pointers, not repository and issue, so a later update that took this
        // entry's place is not removed by mistake.
        auto at = std::find(queue.begin(), queue.end(), added);
        // Already taken by a queue drain: the slot it went to holds it now.
        if (at == queue.end()) return true;
        // If the entry had replaced an older request, that one returns to the same position with
        // its own intent and queueing time.
        if (replaced) {
            *at = std::move(replaced);
        } else {
            queue.erase(at);
        }
        // Forgotten so that the repeated delivery is acted on instead of being answered as a
        // duplicate.
        deliveries.forget(deliveryId);
        publishLocked(QueueChanged | DeliveriesChanged);
    }
    // Should a later save have written the request after all, the file loses it again.
    save();
    ++notStored;
    const WakeupEvent& event = added->work().Evt;
    logf("dispatcher: request for issue={} repo={} refused: the state file could not be saved",
         event.Issue, event.Repo);
    return false;
}

void Dispatcher::requeueFrontLocked(QueueEntryPtr item) {
    // A newer request for the same issue that arrived while the item was out replaces it, as an
    // update of a queued request would, and takes its place at the front.
    auto newer = std::find_if(queue.begin(), queue.end(), [&](const QueueEntryPtr& waiting) {
        return sameRequest(waiting->work().Evt, item->work().Evt);
    });
    if (newer != queue.end()) {
        item = std::move(*newer);
        queue.erase(newer);
    }
    // The item came from the front, so a failed attempt to hand it out does not cost it its turn.
    queue.push_front(std::move(item));
}

// Hands the oldest queued item to the first available slot, one item for each call. Unlike
// deliverLocked it releases `mu` during the checks and the call to the slot, with the pair held in
// `draining` meanwhile. Each way out after that must remove the pair, or the slot would stay
// unavailable: giveBack does so for an item that returns to the queue, and the refusal and success
// paths do it themselves.
void Dispatcher::tryDrainQueue() {
    std::string slotName;
    SlotConfig config;
    QueueEntryPtr handedOut;
    {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        auto picked = std::find_if(slots.begin(), slots.end(), [&](const auto& entry) {
            return availableLocked(entry.first, entry.second);
        });
        if (picked == slots.end()) return;
        slotName = picked->first;
        config = picked->second.Config;
        handedOut = std::move(queue.front());
        queue.pop_front();
        // Reserves the slot for availableLocked and keeps the item counted by queueHasRoomLocked
        // while it is out of the queue.
        draining.emplace(slotName, handedOut);
        publishLocked(QueueChanged);
    }
    const QueuedWork& item = handedOut->work();

    // `asked`: the slot may hold the item (a cancelled call): its handoff stays on record, so
    // that the slot is asked after a restart.
    auto giveBack = [&](bool asked = false) {
        {
            std::lock_guard lock(mu);
            if (!asked) dropHandoffLocked(item.ID);
            draining.erase(slotName);
            requeueFrontLocked(handedOut);
            publishLocked(QueueChanged);
        }
        save();
    };
    // A queued forge request meets the same author check as a fresh one: the state file it was
    // restored from may hold requests nobody allowed.
    if (item.Evt.Event == kEventIssueComment) {
        const auto allowed = mayTrigger(item.Evt);
        // The check was cut short by a shutdown, so the item goes back to the queue undecided.
        if (!allowed) {
            giveBack();
            return;
        }
        if (!*allowed) {
            {
                std::lock_guard lock(mu);
                draining.erase(slotName);
                publishLocked(QueueChanged);
            }
            save();
            logf(
                "dispatcher: queue drain: dropped issue={} repo={}: its author may not trigger "
                "agents",
                item.Evt.Issue, item.Evt.Repo);
            // The slot was not used, so the next item gets its chance at once.
            startDrain();
            return;
        }
    }
    if (auto identity = verifySlotIdentity(config); !identity) {
        logf("dispatcher: queue drain: slot {} identity check failed: {}", slotName,
             identity.error().message());
        // No new drain is started after giving an item back: it could pick the same item and slot
        // again straight away.
        giveBack();
        return;
    }
    bool noted = false;
    {
        std::lock_guard lock(mu);
        // The delivery id is empty because dispatchIssue already remembered the delivery when it
        // queued the request.
        noted = noteHandoffLocked(slotName, item, {});
    }
    if (!noted) {
        logf(
            "dispatcher: queue drain: issue={} repo={} stays queued: the handoff file could not "
            "be written",
            item.Evt.Issue, item.Evt.Repo);
        giveBack(true);  // nothing to drop
        return;
    }
    Error failure;
    if (const Handover handover = handOver(config, item, failure);
        handover == Handover::Refused || handover == Handover::Interrupted) {
        logf("dispatcher: queue drain: slot {} unreachable: {}", slotName, failure.message());
        giveBack(handover == Handover::Interrupted);
        return;
    }
    uint64_t ackKey = 0;
    {
        std::lock_guard lock(mu);
        // The reservation ends and the assignment begins under one lock, so no other request can
        // see the slot as free in between.
        draining.erase(slotName);
        assignLocked(slots.at(slotName), item);
        publishLocked(SlotsChanged);
        settleHandoffLocked(item.ID);
        if (!item.Evt.Repo.empty()) {
            ackKey = noteAckLocked(ackOn(item.Evt, slotName, pickedUpText(slotName, item.Intent),
                                         CommentKind::PickedUp, "post queue-drain ack"));
        }
    }
    // The slot has the item by now, so the assignment stands whatever the save returns.
    save();

    logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.Evt.Issue,
         item.Evt.Repo, slotName);
    noteActivity(kActivityAssigned, slotName, item.Evt, firstLine(item.Intent));
    postAck(ackKey);
}

// Tells the slot busy with this issue to stop and frees it. Done is the answer for a freed slot, a
// repeated delivery and an issue no slot is working on; Interrupted is returned only when a
// shutdown kept the stop message from being sent.
Handling Dispatcher::stopSlotForIssue(const std::string& issueRepo, int64_t issue,
                                      const std::string& deliveryId) {
    const std::string message = stopMessage(issueRepo, issue);
    bool freed = false;
    {
        std::lock_guard lock(mu);
        // Tested again under the lock that covers the change, because redelivery released it after
        // its own test.
        if (deliveries.contains(deliveryId)) {
            logf(
                "dispatcher: delivery {} (stop issue={} repo={}) was acted on before: not acting "
                "again",
                quote(deliveryId), issue, issueRepo);
            return Handling::Done;
        }
        auto holder = std::find_if(slots.begin(), slots.end(), [&](const auto& entry) {
            const SlotState& slot = entry.second;
            return slot.busy() && slot.AssignedRepo == issueRepo && slot.AssignedIssue == issue;
        });
        if (holder != slots.end()) {
            SlotState& slot = holder->second;
            if (auto posted = postToSlot(slot.Config, message); !posted) {
                // Freed without its stop message, the slot would go on working unseen: after the
                // restart the request comes again and finds it still busy.
                if (stopping()) return Handling::Interrupted;
                logf("dispatcher: stop signal to slot {} failed: {}", holder->first,
                     posted.error().message());
            }
            // Reached also when the stop message failed outside a shutdown: the failure is only
            // logged and the slot is freed all the same.
            slot.Status = kStatusFree;
            slot.AssignedIssue = 0;
            slot.AssignedRepo.clear();
            slot.Request.reset();
            // A slot's own report in handleSlotFree keeps OpenedPR, but a stop clears it, so later
            // requests on that pull request are no longer routed to this slot as its owner.
            slot.OpenedPR = 0;
            logf("dispatcher: slot {} marked free after stop", holder->first);
            // The activity entry needs an event, so one is made with just the repository and
            // issue.
            WakeupEvent stopped;
            stopped.Repo = issueRepo;
            stopped.Issue = issue;
            noteActivity(kActivityStopped, holder->first, stopped, "");
            freed = true;
            deliveries.remember(deliveryId);
            publishLocked(SlotsChanged | DeliveriesChanged);
        }
    }
    // The delivery is not remembered in this case, so a repeat looks for a busy slot again.
    if (!freed) {
        logf("dispatcher: no busy slot found for stop: repo={} issue={}", issueRepo, issue);
        return Handling::Done;
    }
    // The slot was told to stop: the stop stands even when it cannot be saved.
    save();
    // Called after `mu` is released, so that the freed slot can take a waiting request.
    startDrain();
    return Handling::Done;
}

}  // namespace orvak::dispatcher
