#pragma once
// The dispatcher: the slot table and queue, their persistence, the routing of requests to slots
// and the HTTP interface through which events, slot reports and listings arrive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "dispatcher/activity.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/change_signal.h"
#include "dispatcher/collaborators.h"
#include "dispatcher/comment_failures.h"
#include "dispatcher/commenter.h"
#include "dispatcher/delivery_ledger.h"
#include "dispatcher/event.h"
#include "dispatcher/handoff_file.h"
#include "dispatcher/room_messenger.h"
#include "dispatcher/slot.h"
#include "dispatcher/state_file.h"
#include "dispatcher/view.h"
#include "net/http_client.h"
#include "trust/key_settings.h"
#include "trust/request_guard.h"

namespace orvak::net {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace orvak::net

namespace orvak::dispatcher {

/// The default bound of the queue (--max-queue).
inline constexpr std::size_t kDefaultMaxQueue = 10000;
/// The most a queued request's record may take in the state file. A /wakeup body is cut at 64 KiB
/// and escaping grows a byte to at most six, the intent repeating part of the comment: any
/// request that reaches the dispatcher fits.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
/// The most acknowledgements kept in the state file until posted; any beyond (only while the
/// forge is slow) are posted without that record.
inline constexpr std::size_t kMaxPendingAcks = 128;
/// The default bound of the queued records' bytes in the state file.
inline constexpr std::size_t kDefaultMaxQueueBytes = std::size_t{64} << 20;

/// The text of the comment that refuses a request the queue has no room for.
inline constexpr std::string_view kQueueFullText =
    "All slots are busy and the queue is full — your request was not queued. Please ask again "
    "later.";

/// Settings of a Dispatcher that deployments leave at their defaults.
struct DispatcherOptions {
    /// Time limit of every call to a slot's listener (identity checks and posts).
    std::chrono::milliseconds slotTimeout{5000};
    /// When given, cancels the calls to slots once requested (a shutdown); must outlive the
    /// Dispatcher.
    const StopSignal* stop = nullptr;
    /// When given, a forge "/claude" request (a stop too) is acted on only when its author is a
    /// collaborator of the repository; others get one kCollaboratorsOnlyText comment and a log
    /// line, and a failed check refuses.
    std::shared_ptr<const CollaboratorCheck> collaborators{};
    /// The deployment key's ring, when given, signs the messages to each slot with that slot's
    /// key; when `verifying`, /wakeup and /broadcast must be signed with the dispatcher key and
    /// /slot/free and /slot/opened-pr with the key of the slot they name. Without keys all go
    /// unsigned.
    trust::ServiceKeys wakeupKeys{};
    /// The wall clock: assignment times, last_seen and the liveness limits are read from it
    /// (nowLocal when not given).
    std::function<Time()> clock{};
    /// A busy slot whose listener fails every check for this long is lost (checkSlots).
    std::chrono::nanoseconds slotLostAfter = std::chrono::minutes{10};
    /// A slot busy for longer than this is freed (checkSlots); zero for no limit.
    std::chrono::nanoseconds maxBusy{0};
    /// Tells a chat request's room that its slot was lost; without it only the log says so.
    std::shared_ptr<const RoomMessenger> rooms{};
    /// Writes the state file and the handoff file beside it (writeStateFile when not given);
    /// tests put a failing writer here to play a full disk.
    StateWriter stateWriter{};
    /// The most requests the queue holds (--max-queue); beyond it a request is refused with a
    /// kQueueFullText comment.
    std::size_t maxQueue = kDefaultMaxQueue;
    /// The most bytes the queued records may take in the state file; beyond it a request is
    /// refused as by a full queue. The state file's read bound follows from it (stateFileLimit).
    std::size_t maxQueueBytes = kDefaultMaxQueueBytes;
    /// Keeps the title and comment of events as they came; by default what people cannot see
    /// there is removed (events::removeHiddenText) before anything is parsed, stored, logged or
    /// sent, and each event that had some gets one log line saying what kind and how much.
    bool keepHiddenText = false;
};

/// How a request that makes the dispatcher act was handled.
enum class Handling {
    /// Carried out (or deliberately not acted on) and, where the state file is its only record,
    /// stored.
    Done,
    /// Not carried out because the dispatcher is shutting down; nothing was changed.
    Interrupted,
    /// Its change could not be saved and was undone: the sender should deliver it again.
    NotStored,
};

/// How often the state file could not be written, and the requests refused for it.
struct DurabilityCounts {
    /// Saves that failed (write or rename).
    uint64_t saveFailures = 0;
    /// Requests answered 503 because their change could not be saved.
    uint64_t notStored = 0;
    /// Requests refused because the queue had no room for them.
    uint64_t queueFull = 0;
};

/// How often the liveness checks took work back from a slot, by why.
struct TakeBackCounts {
    /// Slots that became lost (each one's assignment, if it had a request, was taken back).
    uint64_t lost = 0;
    /// Slots freed for being busy longer than the limit.
    uint64_t maxBusy = 0;
};

/// Owns the slots and the queue of waiting requests; every method is safe to call from any thread.
///
/// Locks: `mu` guards the mutable slot fields, the queue and the slots reserved by running queue
/// drains; `saveMu` serialises writes of the state file and is always taken before `mu`. The
/// configuration is fixed at construction and read without a lock. Every change publishes a
/// DispatcherView (under `mu`), from which the listings and the state file are read without `mu`,
/// so that neither waits for a routing decision's calls to slots. The liveness checks call slots
/// without `mu` and take it only to apply a result; handing a lost slot's request on holds it
/// across the calls to slots, as routing does. The failed-comment counts have a lock of their
/// own, taken after any other.
class Dispatcher {
public:
    /// See newDispatcher.
    Dispatcher(std::string repo, std::string selfUrl, std::string relayUrl,
               std::string matrixBotToken, const std::vector<SlotConfig>& slots,
               std::shared_ptr<const ForgejoCommenter> commenter, std::string stateFile,
               const DispatcherOptions& options);
    /// Waits for the background tasks (queue drains) to finish.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // --- configuration --------------------------------------------------------------------------

    /// The repository the dispatcher serves ("owner/name").
    const std::string& repository() const { return repo; }
    /// The check in front of the routes that make the dispatcher act (its refusal counts).
    const trust::RequestGuard& requestGuard() const { return guard; }
    /// The relay base URL it registers with.
    const std::string& relayBaseUrl() const { return relayUrl; }
    /// Its own base URL, sent to slots as dispatcher_url.
    const std::string& selfBaseUrl() const { return selfUrl; }

    // --- state and persistence ------------------------------------------------------------------

    /// Writes the slot table and queue to the state file (no-op without one); whether the state
    /// file now holds every change published before the call. Failures are logged and counted.
    /// Must not be called with `mu` held. Callers that arrive while a save is under way share the
    /// next one: it writes the latest view, which holds all their changes, and a save finds
    /// nothing to do when a view at least as new as the one current at its call was written since.
    bool save();

    /// Makes sure the state file can be written (no-op without one): creates its directory (mode
    /// 0700) when missing and checks that it is writable, and refuses an existing state file that
    /// is a symbolic link, is owned by another user or is writable by group or others (left
    /// untouched). Call before serving, so that a dispatcher never answers requests whose state it
    /// cannot keep.
    Result<void> prepareStateFile() const;

    /// Restores the state file written by save, once, before any request is served: OpenedPR of
    /// every known slot, busy slots whose listener still proves its identity, and the queue. The
    /// file is opened without following a symbolic link; one owned by another user or writable by
    /// group or others is refused and left untouched, and no save overwrites it afterwards. Only a
    /// regular file of at most stateFileLimit bytes is read: a larger one, or one that cannot be
    /// decoded, is moved aside (same directory, ".corrupt-<UTC time>" suffix) so that the next
    /// save does not overwrite it. Then each slot named in the handoff file (requests being
    /// handed to a slot when the dispatcher stopped) is asked whether it holds its request: one
    /// that does, or cannot be asked, keeps it (busy with it, the request out of the queue, its
    /// forge delivery counted as acted on). Last, a background task (waitForBackground) posts
    /// each acknowledgement the state file holds unless the forge shows it posted already.
    /// Failures are logged, never returned.
    void load();

    /// How many slots the liveness checks took work back from, by why.
    TakeBackCounts takeBackCounts() const { return {lostSlots.load(), busyLimitFrees.load()}; }

    /// How many saves failed and how many requests were refused for it.
    DurabilityCounts durabilityCounts() const {
        return {saveFailures.load(), notStored.load(), queueFullRefusals.load()};
    }

    /// The largest state file load reads: enough for every slot's request, the requests being
    /// handed out and a queue at its bounds (maxQueue records of at most kMaxRecordBytes, and at
    /// most maxQueueBytes), so that everything save writes can be read back.
    std::size_t stateFileLimit() const { return stateLimit; }

    /// The comments that could not be posted, by kind and reason.
    std::vector<CommentFailures::Count> commentFailureCounts() const {
        return commentFailures.counts();
    }

    /// A copy of the slot table, by name (from the latest view).
    std::map<std::string, SlotState> slotsSnapshot() const;

    /// A copy of the queue, oldest first (from the latest view).
    std::vector<QueuedWork> queueSnapshot() const;

    /// The latest published view of the slot table and queue.
    std::shared_ptr<const DispatcherView> currentView() const;

    /// The recent activity (assignments, queued requests, frees, stops, refusals), newest first.
    std::vector<ActivityEntry> recentActivity() const { return activity.newestFirst(); }

    /// Counts every change of the slot table, the queue and the recent activity.
    const ChangeSignal& changes() const { return changeSignal; }

    /// The dispatcher's wall clock.
    Time now() const { return clock(); }

    // --- slot calls -----------------------------------------------------------------------------
    // None of them follows a redirect: a 3xx answer is an error naming the slot and the
    // redirect's target, so that nothing sent to a slot goes to another address.

    /// Checks that the listener at the slot's URL is that slot: GET /healthz must answer 200 and,
    /// when its body names a slot, name this one.
    Result<void> verifySlotIdentity(const SlotConfig& slot) const;

    /// The key the messages to `slot` are signed with; null without a key ring.
    const trust::WakeupKey* keyOf(const SlotConfig& slot) const;

    /// POSTs `body` (JSON) to the slot's /wakeup, signed with the slot's key when the dispatcher
    /// has a key ring; a status of 300 or more is an error.
    Result<void> postToSlot(const SlotConfig& slot, std::string_view body) const;

    /// What became of a request handed to a slot.
    enum class Handover {
        /// The slot's listener took it (answered in time, or said so when asked afterwards).
        Taken,
        /// The slot did not take it: it answered with an error, or said it does not hold it.
        Refused,
        /// The call ran out of time and the listener could not be asked either: it may hold the
        /// request, so it is treated as the slot's.
        MayHold,
        /// The shutdown cancelled the call.
        Interrupted,
    };

    /// Hands the request `work` to the slot (its dispatch message through postToSlot's request).
    /// When the call fails without an answer (its time limit ran out, the connection broke),
    /// the slot's listener is asked whether it holds the request (slotHolds) before the request
    /// may go anywhere else. `failure` receives the call's error when it was not Taken.
    Handover handOver(const SlotConfig& slot, const QueuedWork& work, Error& failure) const;

    /// Asks the slot's listener whether it announced request `id` (POST /held, signed like the
    /// other calls to slots); a listener without that route (404) holds none.
    Result<bool> slotHolds(const SlotConfig& slot, const std::string& id) const;

    /// The dispatch message handing the request `work` to `slot` (its id as request_id).
    std::string dispatchMsg(const SlotConfig& slot, const QueuedWork& work) const;

    // --- routing --------------------------------------------------------------------------------

    // The handlers below return Interrupted when the request could not be carried out because the
    // dispatcher is shutting down (its calls were cancelled), and NotStored when its change could
    // not be saved (and was undone); nothing was changed then, and /wakeup answers 503 so that the
    // relay delivers the request again. A request handed to a slot is Done even when its save
    // fails: the slot holds it.

    // `deliveryId` is the forge's id of the webhook that carried the event (empty when none): a
    // delivery acted on before is answered without acting again.

    /// Acts on a forge comment: dispatches a "/claude" request or stops work on "/claude stop".
    Handling handleIssueComment(const WakeupEvent& event, const std::string& deliveryId = {});

    /// Dispatches a chat request; its whole text is the intent.
    Handling handleMatrixMessage(const WakeupEvent& event, const std::string& deliveryId = {});

    /// Stops the slot working on the closed pull request, if any.
    Handling handlePullRequestClosed(const WakeupEvent& event, const std::string& deliveryId = {});

    /// Routes one request to the sticky, PR-owner or a free slot, or queues it, then acknowledges.
    /// The request gets its id here (newRequestId).
    Handling dispatchIssue(const std::string& intent, const WakeupEvent& event,
                           const std::string& deliveryId = {});

    /// Hands the oldest queued request to one free slot, if there are both.
    void tryDrainQueue();

    /// Sends a stop message to the slot busy on `issue` of `issueRepo` and frees it (even when the
    /// message is not accepted, unless the shutdown cancelled it), then starts a queue drain; logs
    /// when no slot holds the issue.
    Handling stopSlotForIssue(const std::string& issueRepo, int64_t issue,
                              const std::string& deliveryId = {});

    // --- liveness -------------------------------------------------------------------------------

    /// One round of liveness checks (run every --slot-check-interval by SlotWatcher): every busy
    /// and lost slot's listener is checked with verifySlotIdentity, without `mu`. A busy slot
    /// that answers is seen now; one whose listener has answered nothing for slotLostAfter
    /// becomes lost, and its request goes to another slot by the usual routing or to the head of
    /// the queue, with one comment (or room message) saying so. A lost slot that answers is free
    /// again and a queue drain starts. A slot busy for longer than maxBusy is sent a stop message
    /// and freed, with a comment on its issue. A slot that changed while it was being checked is
    /// left as it is.
    void checkSlots();

    // --- HTTP interface -------------------------------------------------------------------------

    /// Mounts /wakeup, /slot/free, /slot/opened-pr, /slots, /queue, /broadcast and /healthz.
    /// The server must be closed before the Dispatcher is destroyed.
    void router(net::HttpServer& server);

    /// POST /wakeup: routes a wakeup event; answers once routing (and acknowledging) is done, 503
    /// "shutting down" when the shutdown kept it from being carried out. An event of another
    /// repository than the dispatcher's is refused (403) and never acted on.
    net::ServerResponse handleWakeup(const net::ServerRequest& request);
    /// POST /slot/free: marks a slot free and starts a queue drain in the background.
    net::ServerResponse handleSlotFree(const net::ServerRequest& request);
    /// POST /slot/opened-pr: records the pull request a slot opened.
    net::ServerResponse handleSlotOpenedPr(const net::ServerRequest& request);
    /// GET /slots: the slot table and the queue length.
    net::ServerResponse handleSlots(const net::ServerRequest& request);
    /// GET /queue: the queued requests, oldest first.
    net::ServerResponse handleQueue(const net::ServerRequest& request);
    /// POST /broadcast: forwards a JSON object to every slot and reports how many took it.
    net::ServerResponse handleBroadcast(const net::ServerRequest& request);

    // --- background work ------------------------------------------------------------------------

    /// Starts tryDrainQueue on a background thread (nothing once background work is stopped).
    void startDrain();

    /// Blocks until every background task started so far has finished.
    void waitForBackground();

    /// Refuses new background tasks and waits for the running ones (for shutdown).
    void stopBackground();

private:
    // A request's outcome in dispatchIssue; Interrupted when the shutdown cancelled a slot call.
    enum class Outcome {
        GivenUp,
        Interrupted,
        Sticky,
        StickyDown,
        PROwner,
        FreeSlot,
        NotPlaced,
        Queued,
        Updated,
        QueueFull,
        Duplicate,
        // The handoff file could not be written: no slot was called.
        NotStored
    };

    // An acknowledgement in memory: its stored form and the log context of a failed post.
    struct AckEntry {
        PendingAck Ack;
        std::string_view FailureContext;
    };

    // Whether the shutdown has begun (every slot and forge call is cancelled from then on).
    bool stopping() const;
    // `event` without hidden text in its title and comment (unless keepHiddenText), logging what
    // was removed. Every entry of outside events goes through it; a second pass finds nothing.
    WakeupEvent withoutHiddenText(WakeupEvent event) const;
    // The commenter with the slot's own token; the dispatcher's for a slot without one and for "".
    const ForgejoCommenter& slotCommenter(const std::string& slotName) const;
    // Whether the author of a forge request may trigger agents; nullopt when the check was
    // cancelled by the shutdown.
    std::optional<bool> mayTrigger(const WakeupEvent& event) const;
    // Posts a comment on the event's issue; a failure is logged with `failureContext` and counted
    // under `kind`.
    void comment(const ForgejoCommenter& commenter, const WakeupEvent& event,
                 const std::string& text, CommentKind kind, std::string_view failureContext) const;
    Outcome deliverLocked(const QueuedWork& work, const std::string& deliveryId,
                          std::string& slotName);
    // Records in the handoff file that `work` is being handed to `slot`, before the call; false,
    // with nothing recorded, when the file cannot be written (the slot must not be called then).
    bool noteHandoffLocked(const std::string& slot, const QueuedWork& work,
                           const std::string& deliveryId);
    // Marks the handoff of request `requestId` decided: the entry goes once the current view is
    // saved.
    void settleHandoffLocked(const std::string& requestId);
    // Forgets the handoff of request `requestId` (the slot did not take it).
    void dropHandoffLocked(const std::string& requestId);
    // Rewrites the handoff file from `handoffs` (removes it when empty); failures are logged and
    // return false.
    bool writeHandoffsLocked();
    // After dispatchIssue handed `work` to `slotName` (as `outcome`) and could not save that: a
    // new request is taken back (the slot is told to stop it, and is free again) so that its
    // sender delivers it again; a follow-up, or a request whose slot cannot be told, stays with
    // its slot and its delivery stays acted on, so that the redelivery is answered once a save
    // succeeds. `ackKey` is dropped or posted accordingly.
    void withdrawUnsaved(Outcome outcome, const std::string& slotName, const QueuedWork& work,
                         const std::string& deliveryId, uint64_t ackKey);
    // Restores the state file (load without the handoffs).
    void loadState();
    // At load: asks each slot named in the handoff file whether it holds its request; a slot
    // that does (or cannot be asked) keeps it, and its delivery counts as acted on.
    void recoverHandoffs();
    // The acknowledgement on the forge of a request dispatchIssue placed as `outcome` (at
    // `slotName`); nullopt for a chat request and for outcomes that are not acknowledged there.
    std::optional<AckEntry> dispatchAck(Outcome outcome, const std::string& slotName,
                                        const std::string& intent, const WakeupEvent& event,
                                        bool stickyDown) const;
    // The acknowledgement `body` of kind `kind` on `event`'s issue, posted with slot `by`'s token
    // ("" for the dispatcher's own), stored now; `context` names it in a failed post's log line.
    AckEntry ackOn(const WakeupEvent& event, const std::string& by, std::string body,
                   CommentKind kind, std::string_view context) const;
    // Adds an acknowledgement of a change to the pending ones, so that the save of the change
    // stores it too (the first kMaxPendingAcks of them); its key for postAck.
    uint64_t noteAckLocked(AckEntry entry);
    // Posts the pending acknowledgement `key` and forgets it; one the shutdown cut short stays
    // pending, to be posted after the restart.
    void postAck(uint64_t key);
    // Forgets the pending acknowledgement `key` unposted (its change was undone).
    void dropAck(uint64_t key);
    // At load: posts the acknowledgements the state file holds unless the forge shows them posted
    // already (a comment of the same text on the issue since shortly before it was stored).
    void recoverAcks();
    // A new request id: 32 random hexadecimal digits.
    static std::string newRequestId();
    bool availableLocked(const std::string& slotName, const SlotState& slot) const;
    // When `deliveryId` was acted on before: logged, and Done once the state holding it is saved
    // (NotStored when that fails); nullopt for a delivery to act on.
    std::optional<Handling> redelivery(const WakeupEvent& event, const std::string& deliveryId);
    void requeueFrontLocked(QueueEntryPtr item);
    // Whether the queue has room for `entry` (replacing `replaced`, if any): fewer than maxQueue
    // requests and records within maxQueueBytes. Called with `mu` held.
    bool queueHasRoomLocked(const QueueEntry& entry, const QueueEntry* replaced) const;
    // Logs and counts a request the queue had no room for and tells its requester.
    void refuseQueueFull(const std::string& intent, const WakeupEvent& event,
                         std::size_t queueLength);
    // Takes a queued request whose save failed out of the queue again (`replaced`, the entry it
    // updated, goes back in its place) and counts the refusal; true when a queue drain had
    // already handed it to a slot, so that it stands. The delivery that carried it is forgotten.
    bool undoQueued(const QueueEntryPtr& added, QueueEntryPtr replaced,
                    const std::string& deliveryId);
    // Puts slot `name` back as `before` when it is still as a report whose save failed left it
    // (`after`), and counts the refusal.
    void undoSlotReport(const std::string& name, const SlotState& before, const SlotState& after);
    // Marks `slot` busy with the request `work`, assigned and seen now.
    void assignLocked(SlotState& slot, const QueuedWork& work) const;
    // Applies one liveness check's `answer` to the slot `name`, if it is still as `checked`.
    void applyCheck(const std::string& name, const SlotState& checked, const Result<void>& answer);
    // Frees a slot busy for longer than maxBusy (after a stop message); `lock` holds `mu` and is
    // released.
    void freeOverBusy(std::unique_lock<std::mutex>& lock, SlotState& slot);
    // Makes a slot silent since `silentSince` lost and hands its request on; `lock` holds `mu`
    // and is released.
    void loseSlot(std::unique_lock<std::mutex>& lock, SlotState& slot, const Time& silentSince,
                  const Error& failure);
    // Tells the requester of `work` `text`: a comment on its issue, or a message in its room.
    void tellRequester(const QueuedWork& work, const std::string& text, CommentKind kind) const;
    // Adds an entry for `event`'s request to the recent activity.
    void noteActivity(std::string_view kind, const std::string& slotName, const WakeupEvent& event,
                      std::string detail) const;
    // What a change touched, for publishLocked.
    enum Changed : unsigned {
        SlotsChanged = 1,
        QueueChanged = 2,
        DeliveriesChanged = 4,
        AcksChanged = 8
    };
    // Publishes a new view after a change (`changed`: Changed bits); parts the change did not
    // touch are shared with the previous view (the few items being drained are always copied).
    // Called with `mu` held.
    void publishLocked(unsigned changed);

    // Configuration, fixed at construction.
    const std::string repo;
    const std::string selfUrl;
    const std::string relayUrl;
    const std::string matrixBotToken;
    const std::shared_ptr<const ForgejoCommenter> commenter;
    std::map<std::string, std::shared_ptr<const ForgejoCommenter>> slotCommenters;
    const net::HttpClient client;
    const std::string stateFile;
    const StateWriter writeState;
    const std::size_t maxQueue;
    const std::size_t maxQueueBytes;
    // The read bound of the state file (stateFileLimit).
    const std::size_t stateLimit;
    const std::shared_ptr<const CollaboratorCheck> collaborators;
    const bool keepHiddenText;
    const StopSignal* const stop;
    // The key each configured slot's messages are signed with (none without a key ring).
    const std::unordered_map<std::string, trust::WakeupKey> slotKeys;
    trust::RequestGuard guard;
    const std::function<Time()> clock;
    // When the dispatcher started watching: silence before it is not held against a slot.
    const Time watchingSince;
    const std::chrono::nanoseconds slotLostAfter;
    const std::chrono::nanoseconds maxBusy;
    const std::shared_ptr<const RoomMessenger> rooms;

    // Liveness counters (atomic; no lock).
    std::atomic<uint64_t> lostSlots{0};
    std::atomic<uint64_t> busyLimitFrees{0};
    // Durability counters (atomic; no lock).
    std::atomic<uint64_t> saveFailures{0};
    std::atomic<uint64_t> notStored{0};
    std::atomic<uint64_t> queueFullRefusals{0};

    mutable std::mutex saveMu;
    mutable std::mutex mu;
    // Guarded by mu (the set of keys is fixed).
    std::map<std::string, SlotState> slots;
    std::deque<QueueEntryPtr> queue;
    // Slots picked by a running queue drain, with the item being handed to them: such a slot
    // still reads "free" but no other dispatch or drain may take it. Guarded by mu.
    std::map<std::string, QueueEntryPtr> draining;
    // The forge deliveries acted on (saved with the change they made). Guarded by mu.
    DeliveryLedger deliveries;
    // The requests being handed to slots, by request id, as the handoff file holds them.
    // Guarded by mu.
    Handoffs handoffs;
    // The acknowledgements stored but not yet posted, by key (in the order they were made).
    // Guarded by mu.
    std::map<uint64_t, AckEntry> pendingAcks;
    uint64_t lastAckKey = 0;
    // The handoff file: the state file's path with ".handoff" added (none without a state file).
    const std::string handoffFile;
    // Whether the next successful write of the handoff file looks for temporary files left
    // beside it (at start, and after a failed write). Guarded by mu.
    bool sweepHandoffTemporaries = true;

    // The latest view; replaced under mu and viewMu, read under viewMu alone.
    mutable std::mutex viewMu;
    std::shared_ptr<const DispatcherView> view;
    // Bumped after every publish and every activity entry (its own lock, taken after any other).
    mutable ChangeSignal changeSignal;
    // The recent activity (its own lock, taken after any other).
    mutable ActivityLog activity{[this] { changeSignal.notify(); }};
    // Comments that could not be posted (its own lock).
    mutable CommentFailures commentFailures;
    // The version of the view the state file holds. Guarded by saveMu.
    uint64_t savedVersion = 0;
    // Set when load refused the state file for its owner, mode or a link: it is never written
    // over. Guarded by saveMu.
    bool stateRefused = false;
    // Whether the next successful save looks for temporary files left beside the state file (at
    // start, and after a failed save). Guarded by saveMu.
    bool sweepStateTemporaries = true;

    // Last member: destroyed (and joined) before anything its tasks use.
    BackgroundTasks background;
};

/// The comment acknowledging a request handed to a free or PR-owner slot; the intent is shown as
/// a code span (codeSpan).
std::string pickedUpText(const std::string& slot, const std::string& intent);
/// The comment acknowledging a follow-up handed to the slot already on the issue; the intent as
/// a code span.
std::string followUpText(const std::string& slot, const std::string& intent);

/// Builds a dispatcher with every slot free and an empty queue (a slot name given twice keeps the
/// later entry). Slots with a token get their own commenter when `commenter` is an HttpCommenter:
/// same base URL and client, the slot's token. Reads no file.
std::unique_ptr<Dispatcher> newDispatcher(std::string repo, std::string selfUrl,
                                          std::string relayUrl, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<const ForgejoCommenter> commenter,
                                          std::string stateFile,
                                          const DispatcherOptions& options = {});

}  // namespace orvak::dispatcher
