#pragma once
// Immutable pictures of the slot table and the queue, published after every change, so that the
// listings and the state file are read and encoded without the dispatcher's lock (which routing
// holds across its calls to slots). Each encoding is made once, by the first thread that needs it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/event.h"
#include "dispatcher/slot.h"
#include "dispatcher/state_file.h"

namespace orvak::dispatcher {

/// A queued request; never changed once made (an update replaces the entry).
class QueueEntry {
public:
    /// `queuedAt`: when the request was queued (the zero time when not known, as after a restart).
    explicit QueueEntry(QueuedWork work, Time queuedAt = {})
        : work_(std::move(work)), queuedAt_(queuedAt) {}
    QueueEntry(const QueueEntry&) = delete;
    QueueEntry& operator=(const QueueEntry&) = delete;

    const QueuedWork& work() const { return work_; }
    /// When the request was queued (kept in memory only).
    const Time& queuedAt() const { return queuedAt_; }
    /// Its compact record, as GET /queue lists it.
    const std::string& listing() const;
    /// Its record as the state file holds it (encodeQueued).
    const std::string& persisted() const;

private:
    const QueuedWork work_;
    const Time queuedAt_;
    mutable std::once_flag listingOnce_;
    mutable std::string listing_;
    mutable std::once_flag persistedOnce_;
    mutable std::string persisted_;
};

using QueueEntryPtr = std::shared_ptr<const QueueEntry>;

/// The queue at one moment, oldest first; shared by every view until the queue changes.
class QueueSnapshot {
public:
    explicit QueueSnapshot(std::vector<QueueEntryPtr> items) : items_(std::move(items)) {}
    QueueSnapshot(const QueueSnapshot&) = delete;
    QueueSnapshot& operator=(const QueueSnapshot&) = delete;

    const std::vector<QueueEntryPtr>& items() const { return items_; }
    /// The GET /queue body: the records as a JSON array ("[]" when empty) and a newline.
    const std::string& listingBody() const;

private:
    const std::vector<QueueEntryPtr> items_;
    mutable std::once_flag bodyOnce_;
    mutable std::string body_;
};

/// One slot's state at one moment; shared by every view until the slot changes.
class SlotEntry {
public:
    explicit SlotEntry(SlotState state) : state_(std::move(state)) {}
    SlotEntry(const SlotEntry&) = delete;
    SlotEntry& operator=(const SlotEntry&) = delete;

    const SlotState& state() const { return state_; }
    /// Its member of the GET /slots "slots" object: the quoted name, a colon and its listing form.
    const std::string& listingMember() const;

private:
    const SlotState state_;
    mutable std::once_flag listingOnce_;
    mutable std::string listing_;
};

using SlotEntryPtr = std::shared_ptr<const SlotEntry>;

/// The slot table in name order; shared by every view until a slot changes.
using SlotTable = std::vector<SlotEntryPtr>;

/// Everything the listings and the state file show, at one moment.
class DispatcherView {
public:
    /// `draining` are the items running queue drains are handing out: not in the queue any more,
    /// but saved ahead of it until their slot is busy with them.
    /// `deliveries` are the forge delivery ids acted on, oldest first; `acks` the
    /// acknowledgements not yet posted.
    DispatcherView(uint64_t version, std::shared_ptr<const SlotTable> slots,
                   std::shared_ptr<const QueueSnapshot> queue, std::vector<QueueEntryPtr> draining,
                   std::shared_ptr<const std::vector<std::string>> deliveries,
                   std::shared_ptr<const std::vector<PendingAck>> acks);
    DispatcherView(const DispatcherView&) = delete;
    DispatcherView& operator=(const DispatcherView&) = delete;

    /// Counts the changes: a later view has a higher version.
    uint64_t version() const { return version_; }
    const std::shared_ptr<const SlotTable>& slots() const { return slots_; }
    const std::shared_ptr<const QueueSnapshot>& queue() const { return queue_; }
    const std::shared_ptr<const std::vector<std::string>>& deliveries() const {
        return deliveries_;
    }
    const std::shared_ptr<const std::vector<PendingAck>>& acks() const { return acks_; }

    /// The GET /slots body: queue_length and every slot's listing form, and a newline.
    const std::string& slotsBody() const;
    /// The state file's text.
    std::string stateText() const;

private:
    const uint64_t version_;
    const std::shared_ptr<const SlotTable> slots_;
    const std::shared_ptr<const QueueSnapshot> queue_;
    const std::vector<QueueEntryPtr> draining_;
    const std::shared_ptr<const std::vector<std::string>> deliveries_;
    const std::shared_ptr<const std::vector<PendingAck>> acks_;
    mutable std::once_flag slotsOnce_;
    mutable std::string slotsBody_;
};

}  // namespace orvak::dispatcher
