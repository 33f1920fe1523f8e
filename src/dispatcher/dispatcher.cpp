#include "dispatcher/dispatcher.h"

#include <algorithm>

#include "base/log.h"

namespace orvak::dispatcher {
namespace {

// Connections to slot listeners kept open between calls, per set of the client's pool: one per
// slot for usual slot counts, so that routing skips the connection set-up.
constexpr std::size_t kKeptSlotConnections = 16;

// What the state file holds besides the records: its frame and one slot's fields and name.
constexpr std::size_t kStateFrameBytes = 64 * 1024;
constexpr std::size_t kSlotFieldsBytes = 4 * 1024;

// The read bound of the state file: every slot's request and the item a drain is handing out to
// it (kMaxRecordBytes each), the queue at its bounds and the frame.
std::size_t stateFileBound(const std::vector<SlotConfig>& slots, std::size_t maxQueue,
                           std::size_t maxQueueBytes) {
    std::size_t bound = kStateFrameBytes;
    for (const SlotConfig& slot : slots) {
        bound += 2 * (kMaxRecordBytes + kSlotFieldsBytes) + slot.Name.size();
    }
    const std::size_t queueBytes =
        maxQueue > maxQueueBytes / kMaxRecordBytes ? maxQueueBytes : maxQueue * kMaxRecordBytes;
    // Delivery ids, each escaped at worst to six bytes a byte, quoted and on a line of its own.
    const std::size_t deliveryBytes = kRememberedDeliveries * (6 * kMaxDeliveryIdBytes + 8);
    // Pending acknowledgements: the text repeats at most a request's intent.
    const std::size_t ackBytes = kMaxPendingAcks * (kMaxRecordBytes + kSlotFieldsBytes);
    return bound + queueBytes + deliveryBytes + ackBytes;
}

// The key of each slot's messages, derived once from the deployment key.
std::unordered_map<std::string, trust::WakeupKey> slotKeysOf(const trust::ServiceKeys& keys,
                                                             const std::vector<SlotConfig>& slots) {
    std::unordered_map<std::string, trust::WakeupKey> byName;
    if (!keys.ring) return byName;
    for (const SlotConfig& slot : slots) {
        if (auto key = keys.ring->slotKey(slot.Name)) byName.insert_or_assign(slot.Name, *key);
    }
    return byName;
}

// What /wakeup and /broadcast must be signed with: the dispatcher key, when requests are verified.
std::optional<trust::WakeupKey> dispatcherKeyOf(const trust::ServiceKeys& keys) {
    if (!keys.verifying || !keys.ring) return std::nullopt;
    auto key = keys.ring->dispatcherKey();
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace

Dispatcher::Dispatcher(std::string repoName, std::string selfBase, std::string relayBase,
                       std::string botToken, const std::vector<SlotConfig>& slotConfigs,
                       std::shared_ptr<const ForgejoCommenter> defaultCommenter,
                       std::string statePath, const DispatcherOptions& options)
    : repo(std::move(repoName)),
      selfUrl(std::move(selfBase)),
      relayUrl(std::move(relayBase)),
      matrixBotToken(std::move(botToken)),
      commenter(std::move(defaultCommenter)),
      client(net::HttpClient(options.slotTimeout, options.stop)
                 .keepingConnections(kKeptSlotConnections)),
      stateFile(std::move(statePath)),
      writeState(options.stateWriter ? options.stateWriter : StateWriter(writeStateFile)),
      maxQueue(options.maxQueue),
      maxQueueBytes(options.maxQueueBytes),
      stateLimit(stateFileBound(slotConfigs, options.maxQueue, options.maxQueueBytes)),
      collaborators(options.collaborators),
      keepHiddenText(options.keepHiddenText),
      stop(options.stop),
      slotKeys(slotKeysOf(options.wakeupKeys, slotConfigs)),
      guard(dispatcherKeyOf(options.wakeupKeys),
            [](std::string_view line) { logf("dispatcher: {}", line); }),
      clock(options.clock ? options.clock : std::function<Time()>(nowLocal)),
      watchingSince(clock()),
      slotLostAfter(options.slotLostAfter),
      maxBusy(options.maxBusy),
      rooms(options.rooms),
      handoffFile(stateFile.empty() ? std::string() : stateFile + ".handoff") {
    if (options.wakeupKeys.ring) {
        std::vector<std::string> names;
        for (const SlotConfig& config : slotConfigs) names.push_back(config.Name);
        guard.verifySlotsWith(*options.wakeupKeys.ring, names);
    }
    for (const SlotConfig& config : slotConfigs) {
        SlotState slot;
        slot.Config = config;
        slots.insert_or_assign(config.Name, std::move(slot));
    }
    {
        std::lock_guard lock(mu);
        publishLocked(SlotsChanged | QueueChanged | DeliveriesChanged | AcksChanged);
    }
    const auto* http = dynamic_cast<const HttpCommenter*>(commenter.get());
    if (http == nullptr) return;
    for (const auto& [name, slot] : slots) {
        if (slot.Config.Token.empty()) continue;
        slotCommenters.emplace(
            name, std::make_shared<HttpCommenter>(http->BaseURL, slot.Config.Token, http->Client));
    }
}

Dispatcher::~Dispatcher() { background.close(); }

std::unique_ptr<Dispatcher> newDispatcher(std::string repo, std::string selfUrl,
                                          std::string relayUrl, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<const ForgejoCommenter> commenter,
                                          std::string stateFile, const DispatcherOptions& options) {
    return std::make_unique<Dispatcher>(std::move(repo), std::move(selfUrl), std::move(relayUrl),
                                        std::move(matrixBotToken), slots, std::move(commenter),
                                        std::move(stateFile), options);
}

std::shared_ptr<const DispatcherView> Dispatcher::currentView() const {
    std::lock_guard lock(viewMu);
    return view;
}

void Dispatcher::publishLocked(unsigned changed) {
    const std::shared_ptr<const DispatcherView> previous = currentView();
    std::shared_ptr<const SlotTable> table;
    if (previous == nullptr || (changed & SlotsChanged) != 0) {
        // Slots the change did not touch keep their entries (and their encodings).
        const SlotTable* before = previous == nullptr ? nullptr : previous->slots().get();
        auto fresh = std::make_shared<SlotTable>();
        fresh->reserve(slots.size());
        for (const auto& [name, slot] : slots) {
            const std::size_t at = fresh->size();
            if (before != nullptr && at < before->size() && (*before)[at]->state() == slot) {
                fresh->push_back((*before)[at]);
            } else {
                fresh->push_back(std::make_shared<const SlotEntry>(slot));
            }
        }
        table = std::move(fresh);
    } else {
        table = previous->slots();
    }
    std::shared_ptr<const QueueSnapshot> waiting;
    if (previous == nullptr || (changed & QueueChanged) != 0) {
        waiting = std::make_shared<const QueueSnapshot>(
            std::vector<QueueEntryPtr>(queue.begin(), queue.end()));
    } else {
        waiting = previous->queue();
    }
    std::shared_ptr<const std::vector<std::string>> actedOn;
    if (previous == nullptr || (changed & DeliveriesChanged) != 0) {
        actedOn = std::make_shared<const std::vector<std::string>>(deliveries.ids());
    } else {
        actedOn = previous->deliveries();
    }
    std::shared_ptr<const std::vector<PendingAck>> unposted;
    if (previous == nullptr || (changed & AcksChanged) != 0) {
        auto stored = std::make_shared<std::vector<PendingAck>>();
        stored->reserve(std::min(pendingAcks.size(), kMaxPendingAcks));
        for (const auto& [key, entry] : pendingAcks) {
            if (stored->size() == kMaxPendingAcks) break;
            stored->push_back(entry.Ack);
        }
        unposted = std::move(stored);
    } else {
        unposted = previous->acks();
    }
    std::vector<QueueEntryPtr> handedOut;
    handedOut.reserve(draining.size());
    for (const auto& [name, item] : draining) handedOut.push_back(item);
    auto next = std::make_shared<const DispatcherView>(
        previous == nullptr ? 1 : previous->version() + 1, std::move(table), std::move(waiting),
        std::move(handedOut), std::move(actedOn), std::move(unposted));
    {
        std::lock_guard lock(viewMu);
        view = std::move(next);
    }
    // The acknowledgements are not shown anywhere: a change of them alone wakes no watcher.
    if (changed != AcksChanged) changeSignal.notify();
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
    std::map<std::string, SlotState> copy;
    // Held for the loop: a range's temporaries die before the loop runs, and a concurrent
    // publish may drop the last other reference to the view.
    const std::shared_ptr<const DispatcherView> latest = currentView();
    for (const SlotEntryPtr& slot : *latest->slots()) {
        copy.emplace(slot->state().Config.Name, slot->state());
    }
    return copy;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
    std::vector<QueuedWork> copy;
    const std::shared_ptr<const DispatcherView> latest = currentView();
    for (const QueueEntryPtr& item : latest->queue()->items()) copy.push_back(item->work());
    return copy;
}

bool Dispatcher::stopping() const { return stop != nullptr && stop->stopRequested(); }

const ForgejoCommenter& Dispatcher::slotCommenter(const std::string& slotName) const {
    if (auto it = slotCommenters.find(slotName); it != slotCommenters.end()) return *it->second;
    return *commenter;
}

void Dispatcher::comment(const ForgejoCommenter& by, const WakeupEvent& event,
                         const std::string& text, CommentKind kind,
                         std::string_view failureContext) const {
    if (auto posted = by.postComment(event.Repo, event.Issue, text); !posted) {
        logf("dispatcher: {} failed: {}", failureContext, posted.error().message());
        // A call the shutdown cut short says nothing about the forge.
        commentFailures.count(kind,
                              stopping() ? "cancelled" : commentFailureReason(posted.error()));
    }
}

void Dispatcher::startDrain() {
    background.start([this] { tryDrainQueue(); });
}

void Dispatcher::waitForBackground() { background.wait(); }

void Dispatcher::stopBackground() { background.close(); }

}  // namespace orvak::dispatcher
