/*
 * Encodes the dispatcher's published snapshots for the HTTP listings and the state file. Each
 * queue or slot entry encodes itself once, on first use, and the larger bodies are joined from
 * those cached pieces, so a change costs a new encoding only for the entries it replaced. The
 * caches are mutable members filled under std::call_once, which makes the const methods usable
 * from several threads without another lock.
 */
#include "dispatcher/view.h"

#include <map>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "dispatcher/state_file.h"

namespace orvak::dispatcher {
namespace {

// Appends `open`, the pieces `piece(item)` of `items` separated by commas, and `close`, reserving
// the room first.
template <typename Items, typename Piece>
void appendJoined(std::string& out, std::string_view open, const Items& items, Piece piece,
                  std::string_view close) {
    // Counts one comma per item, one more than is written. Each piece is asked for twice, here and
    // when appending, so `piece` should return a cached string by reference, as both callers' do.
    std::size_t size = out.size() + open.size() + close.size();
    for (const auto& item : items) size += piece(item).size() + 1;
    out.reserve(size);
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += piece(item);
    }
    out += close;
}

std::optional<QueuedWork> persistedRequest(const SlotState& slot) {
    if (!slot.Request) return std::nullopt;
    return *slot.Request;
}

}  // namespace

const std::string& QueueEntry::listing() const {
    // Threads that arrive during the first encoding wait for it; afterwards the string never
    // changes, so the returned reference stays valid as long as the entry lives.
    std::call_once(listingOnce_, [this] { listing_ = json::write(toJson(work_)); });
    return listing_;
}

const std::string& QueueEntry::persisted() const {
    std::call_once(persistedOnce_, [this] { persisted_ = encodeQueued(work_); });
    return persisted_;
}

const std::string& SlotEntry::listingMember() const {
    std::call_once(listingOnce_, [this] {
        // The name goes through json::write too, so that quotes and other special characters in it
        // are escaped in the key.
        listing_ =
            json::write(nlohmann::json(state_.Config.Name)) + ":" + json::write(toJson(state_));
    });
    return listing_;
}

const std::string& QueueSnapshot::listingBody() const {
    std::call_once(bodyOnce_, [this] {
        // The compact records joined are exactly the compact array of them.
        appendJoined(
            body_, "[", items_,
            [](const QueueEntryPtr& item) -> const std::string& { return item->listing(); }, "]\n");
    });
    return body_;
}

DispatcherView::DispatcherView(uint64_t version, std::shared_ptr<const SlotTable> slots,
                               std::shared_ptr<const QueueSnapshot> queue,
                               std::vector<QueueEntryPtr> draining,
                               std::shared_ptr<const std::vector<std::string>> deliveries,
                               std::shared_ptr<const std::vector<PendingAck>> acks)
    : version_(version),
      slots_(std::move(slots)),
      queue_(std::move(queue)),
      draining_(std::move(draining)),
      deliveries_(std::move(deliveries)),
      acks_(std::move(acks)) {}

const std::string& DispatcherView::slotsBody() const {
    std::call_once(slotsOnce_, [this] {
        // {"queue_length":N,"slots":{...}}: the members of "slots" are encoded once per slot
        // change and joined here.
        slotsBody_ += R"({"queue_length":)";
        // Counts the queue only; items being drained are not included, though stateText does save
        // them.
        slotsBody_ += std::to_string(queue_->items().size());
        appendJoined(
            slotsBody_, R"(,"slots":{)", *slots_,
            [](const SlotEntryPtr& slot) -> const std::string& { return slot->listingMember(); },
            "}}\n");
    });
    return slotsBody_;
}

std::string DispatcherView::stateText() const {
    // Sorted by name, so the slots reach encodeSlots in the same order whatever the table's order.
    std::map<std::string, PersistedSlot> persisted;
    for (const SlotEntryPtr& entry : *slots_) {
        const SlotState& slot = entry->state();
        persisted.emplace(slot.Config.Name, PersistedSlot{.Status = slot.Status,
                                                          .AssignedIssue = slot.AssignedIssue,
                                                          .AssignedRepo = slot.AssignedRepo,
                                                          .AssignedAt = slot.AssignedAt,
                                                          .OpenedPR = slot.OpenedPR,
                                                          .LastSeen = slot.LastSeen,
                                                          .Request = persistedRequest(slot)});
    }
    // An item a running drain is handing out stays queued on disk until its slot is busy with it,
    // so a crash meanwhile cannot lose it.
    std::vector<std::string_view> records;
    // The records are views into strings cached in the entries, which this view keeps alive
    // through its shared pointers, so no record is copied before assembleState. Draining items go
    // first, ahead of the rest of the queue.
    records.reserve(draining_.size() + queue_->items().size());
    for (const QueueEntryPtr& item : draining_) records.emplace_back(item->persisted());
    for (const QueueEntryPtr& item : queue_->items()) records.emplace_back(item->persisted());
    return assembleState(encodeSlots(persisted), records, *deliveries_, *acks_);
}

}  // namespace orvak::dispatcher
