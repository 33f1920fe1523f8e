#pragma once
// The relay's durable store: registrations and pending deliveries in one SQLite database (WAL
// mode), written by a single connection on a writer thread that commits the writes arriving
// together in one transaction (group commit).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "relay/clock.h"
#include "relay/registration.h"

namespace orvak::relay {

/// The schema version this relay writes (PRAGMA user_version).
inline constexpr int64_t kStoreSchemaVersion = 3;

/// How long removals wait for a write whose commit (and flush to disk) they can share.
inline constexpr std::chrono::milliseconds kRemovalDelay{100};

/// A registration as stored, with the time of its last POST.
struct StoredRegistration {
    AgentRegistration registration;
    TimePoint lastSeen;
    /// Whose key it was signed with; nothing for one kept from before registrations had owners.
    std::optional<RegistrationOwner> owner;
};

/// One delivery of an event to one target, as stored.
struct StoredDelivery {
    int64_t id = 0;       // the delivery's row
    int64_t eventId = 0;  // the event's row, shared by the deliveries of one webhook
    std::string target;   // the URL it is POSTed to
    std::string lane;     // deliveries of one lane reach a target in order (one issue or branch)
    std::string webhook;  // the webhook's delivery id, for log lines
    std::shared_ptr<const std::string> body;
    TimePoint received;
};

/// What one delivery counts against its target's bound: its body, its URL and the row around
/// them.
std::size_t storedBytes(std::size_t bodyBytes, const std::string& target);

/// Where the store lives and how it is written.
struct StoreOptions {
    /// The database file; its directory is created (mode 0700) when missing, the file is 0600.
    std::string path;
    /// A JSON state file of registrations from before the database; imported when the database
    /// is created, then renamed with the suffix ".imported". "" for none.
    std::string legacyStateFile;
    /// For tests: runs on the writer thread before each commit; when it fails, the transaction is
    /// rolled back and every write in it fails with that error. Empty in production.
    std::function<Result<void>()> beforeCommit;
    /// How long the digest of an accepted webhook is remembered (addEvent).
    std::chrono::milliseconds digestWindow = std::chrono::hours(24 * 7);
    /// At most this many digests are remembered; the oldest go first.
    std::size_t maxDigests = 1000000;
};

/// The store. Every method may be called from any thread; each write is committed (fsync'd)
/// before its call returns.
class Store {
public:
    /// Opens or creates the database, checks or creates its schema, imports the legacy state file
    /// when the database is new, upgrades a store of schema version 1 or 2. Fails on a schema newer
    /// than kStoreSchemaVersion, on a damaged legacy file (left as it is), and when another relay
    /// holds the database.
    static Result<std::unique_ptr<Store>> open(StoreOptions options);

    /// Commits what is queued, then closes.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// The stored registrations, oldest first.
    Result<std::vector<StoredRegistration>> registrations();
    /// Adds a registration or updates its time and owner.
    Result<void> saveRegistration(const AgentRegistration& registration,
                                  const std::optional<RegistrationOwner>& owner,
                                  TimePoint lastSeen);
    /// Removes registrations in one commit (nothing for those not stored).
    Result<void> deleteRegistrations(const std::vector<AgentRegistration>& registrations);

    /// The delivery ids of the webhooks accepted since `since` (the newest `limit` of them), with
    /// when each came, oldest first.
    Result<std::vector<std::pair<TimePoint, std::string>>> deliveryIds(TimePoint since,
                                                                       std::size_t limit);

    /// The pending deliveries, oldest first; deliveries of one event share one body.
    Result<std::vector<StoredDelivery>> deliveries();

    /// The rows written for one webhook.
    struct AddedEvent {
        int64_t eventId = 0;
        std::vector<int64_t> deliveryIds;  // in the order of the targets
        /// The webhook's digest was remembered already: nothing was stored.
        bool duplicate = false;
    };
    /// Stores an event's body once with the list of its targets (one row); fails on an empty list
    /// or a target URL with a line break. With a `digest` (of the webhook as received), stores
    /// nothing and answers `duplicate` when that digest is remembered; else remembers it in the
    /// same commit, for StoreOptions::digestWindow.
    Result<AddedEvent> addEvent(const std::string& webhook, const std::string& lane,
                                const std::string& body, TimePoint received,
                                const std::vector<std::string>& targets,
                                const std::string& digest = {});

    /// Removes delivered or abandoned deliveries (marked done in their event's row) and the events
    /// none refers to any more (their rows deleted), without waiting for the commit (a crash
    /// before it delivers them again). Removals share the commit of the next write, or are
    /// committed on their own once they have waited kRemovalDelay.
    void removeDeliveries(std::vector<int64_t> deliveryIds, std::vector<int64_t> eventIds);

    /// Waits until everything queued before the call is committed.
    Result<void> sync();

    /// Transactions committed so far (a group commit counts once).
    uint64_t commits() const;

    struct Writer;  // the connection and its statements; only the writer thread touches it

private:
    using Work = std::function<Result<void>(Writer&)>;
    struct Job;

    Store(std::unique_ptr<Writer> writer, const StoreOptions& options);
    Result<void> write(Work work);
    void run();
    // Rows of delivered webhooks to remove in the writer's next transaction.
    struct Removals {
        std::vector<int64_t> deliveries;
        std::vector<int64_t> events;
        bool empty() const { return deliveries.empty() && events.empty(); }
    };

    std::unique_ptr<Writer> writer_;
    const std::function<Result<void>()> beforeCommit_;
    const std::chrono::milliseconds digestWindow_;
    const std::size_t maxDigests_;
    mutable std::mutex mu_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Job>> jobs_;
    Removals removals_;  // waiting for the next commit
    bool stopping_ = false;
    uint64_t commits_ = 0;
    std::thread thread_;
};

/// The database file kept beside a state file: its ".json" suffix replaced by ".db" (or ".db"
/// appended).
std::string storePathFor(const std::string& stateFile);

}  // namespace orvak::relay
