/*
 * Persists registrations, undelivered webhook events and the digests of accepted webhooks in an
 * SQLite database. Store::open creates or upgrades the schema on the caller's thread, then a
 * single writer thread takes over the connection. Callers queue jobs through write and block until
 * their transaction has ended, while removals are queued without waiting. The thread commits
 * whatever is waiting as one transaction, with a savepoint around each job. Reads travel through
 * the same queue, so they see the writes queued before them. The queues, the stop flag and the
 * commit count are guarded by mu_.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "relay/sqlite.h"
#include "sys/files.h"

namespace orvak::relay {
namespace {

constexpr mode_t kStoreDirMode = 0700;
constexpr std::size_t kRowOverhead = 64;

// The schema of version 2, from which a new store is made by the upgrade to the current version
// (3): an event holds a webhook's converted body once and the URLs of its targets, one a line;
// the bitmap in `delivered` marks the targets done so far (no row while none is). A delivery is
// named by its event and its target's place in that list.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE registrations(
  id INTEGER PRIMARY KEY,
  repo TEXT NOT NULL,
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  url TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE(repo, issue, branch, url));
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  webhook TEXT NOT NULL,
  lane TEXT NOT NULL,
  body BLOB NOT NULL,
  received_ms INTEGER NOT NULL,
  targets TEXT NOT NULL);
CREATE TABLE delivered(
  event INTEGER PRIMARY KEY REFERENCES events(id),
  targets BLOB NOT NULL);
PRAGMA user_version = 2;
)sql";

// From version 2 to the current one: a registration records its owner, the slot whose key signed
// it ('' for the dispatcher), once `claimed` (rows of version 2 are not until refreshed);
// `webhook_digests` remembers the webhooks accepted, by the digest of their body and by their
// delivery id.
constexpr const char* kMigrationFromV2 = R"sql(
ALTER TABLE registrations ADD COLUMN owner TEXT NOT NULL DEFAULT '';
ALTER TABLE registrations ADD COLUMN claimed INTEGER NOT NULL DEFAULT 0;
CREATE TABLE webhook_digests(
  id INTEGER PRIMARY KEY,
  digest BLOB NOT NULL UNIQUE,
  seen_ms INTEGER NOT NULL,
  delivery TEXT NOT NULL DEFAULT '');
CREATE INDEX webhook_digests_seen ON webhook_digests(seen_ms);
PRAGMA user_version = 3;
)sql";

// From version 1, which kept a row per delivery: each event takes the targets of its rows.
constexpr const char* kMigrationFromV1 = R"sql(
ALTER TABLE events ADD COLUMN targets TEXT NOT NULL DEFAULT '';
CREATE INDEX deliveries_event ON deliveries(event);
UPDATE events SET targets = coalesce(
  (SELECT group_concat(target, char(10)) FROM deliveries WHERE event = events.id), '');
DROP TABLE deliveries;
CREATE TABLE delivered(
  event INTEGER PRIMARY KEY REFERENCES events(id),
  targets BLOB NOT NULL);
PRAGMA user_version = 2;
)sql";

// A delivery's id: its event's id shifted left by kTargetBits, plus its target's index. Ids keep
// the order of events, and of targets within one.
constexpr int kTargetBits = 20;
// 1048576 targets, so the largest index, 1048575, just fills the low 20 bits and never reaches the
// event's part of the id. addEvent refuses longer lists.
constexpr std::size_t kMaxTargets = std::size_t{1} << kTargetBits;

// Event 3 and index 5 give 3 * 1048576 + 5 = 3145733, from which eventOf gets back 3 and targetOf
// 5.
int64_t deliveryId(int64_t eventId, std::size_t index) {
    return (eventId << kTargetBits) | static_cast<int64_t>(index);
}
int64_t eventOf(int64_t deliveryId) { return deliveryId >> kTargetBits; }
std::size_t targetOf(int64_t deliveryId) {
    return static_cast<std::size_t>(deliveryId & static_cast<int64_t>(kMaxTargets - 1));
}

// The bitmap of delivered targets: bit i%8 of byte i/8 for the target at index i.
bool isDelivered(const std::string& bits, std::size_t index) {
    // An index past the end counts as not delivered, since the bitmap is only as long as its
    // highest marked target needs and is empty for an event without a row. Index 10 is bit 2 of
    // byte 1.
    return index / 8 < bits.size() &&
           (static_cast<unsigned char>(bits[index / 8]) & (1u << (index % 8))) != 0;
}
// Grows the bitmap with zero bytes when needed, leaving the marks already there. Marking index 10
// in an empty bitmap makes it two bytes long and sets the second to 4. Marking a target twice
// changes nothing.
void markDelivered(std::string& bits, std::size_t index) {
    if (bits.size() <= index / 8) bits.resize(index / 8 + 1, '\0');
    bits[index / 8] =
        static_cast<char>(static_cast<unsigned char>(bits[index / 8]) | (1u << (index % 8)));
}

// The fraction of a second is dropped, so a time read back from last_seen can be slightly earlier
// than the one saved.
int64_t unixSeconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint fromSeconds(int64_t s) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(s)));
}
TimePoint fromMillis(int64_t ms) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// "/var/relay.db" gives "/var" and "/relay.db" gives "/". A bare file name gives an empty string,
// which open takes to mean that there is no directory to create.
std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the registrations of a JSON state file written before the database existed.
Result<std::vector<StoredRegistration>> readLegacyState(const std::string& path) {
    auto text = sys::readFile(path);
    if (!text) return fail(text.error().wrap("reading state file: {}"));
    auto doc = json::parse(*text);
    if (!doc) return fail(doc.error().wrap("reading state file {1}: {0}", path));
    const auto* list = json::findField(*doc, "registrations");
    if (list != nullptr && !list->is_array() && !list->is_null()) {
        return fail("reading state file {}: registrations must be an array", path);
    }
    std::vector<StoredRegistration> out;
    // A missing or null list is an empty state, not an error.
    if (list == nullptr || list->is_null()) return out;
    for (const auto& item : *list) {
        auto registration = registrationFromJson(item);
        Time lastSeen;
        if (registration) {
            // A bad last_seen replaces the parsed registration with a failure, so both kinds of
            // error leave through the one return below.
            if (auto read = json::readField(item, "last_seen", lastSeen); !read) {
                registration = fail(read.error());
            }
        }
        // One unreadable entry fails the whole import, so registrations are not dropped silently.
        if (!registration)
            return fail(registration.error().wrap("reading state file {1}: {0}", path));
        // The JSON entries are given no owner, so they are stored as unclaimed, like rows migrated
        // from version 2.
        out.push_back(
            {std::move(*registration), fromSeconds(lastSeen.unixSeconds()), std::nullopt});
    }
    return out;
}

// Creates the file with mode 0600 when missing, so that the database and its WAL (which SQLite
// gives the database's mode) are private.
Result<void> createPrivateFile(const std::string& path) {
    // This has to run before SQLite opens the path, since SQLite would otherwise create the file
    // with its own default mode. The mode applies only to a new file; an existing one keeps what
    // it has. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("opening database {}: {}", path, std::strerror(errno));
    ::close(fd);
    return ok();
}

}  // namespace

// Estimates what one delivery takes, with a flat allowance for the rest of its row: a body of 1000
// bytes and a URL of 40 count as 1104. The body is counted in full for each target, although the
// database holds it once per event.
std::size_t storedBytes(std::size_t bodyBytes, const std::string& target) {
    return bodyBytes + target.size() + kRowOverhead;
}

std::string storePathFor(const std::string& stateFile) {
    constexpr std::string_view suffix = ".json";
    // "state.json" becomes "state.db", and a name without the suffix just gains ".db". The
    // comparison is strict so that a file called only ".json" gives ".json.db" and not a bare
    // ".db".
    if (stateFile.size() > suffix.size() &&
        stateFile.compare(stateFile.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return stateFile.substr(0, stateFile.size() - suffix.size()) + ".db";
    }
    return stateFile + ".db";
}

// The connection with its prepared statements. open uses it while setting up; after that only the
// writer thread touches it, so it needs no lock.
struct Store::Writer {
    // The statements are prepared by prepareAll, once the schema exists.
    explicit Writer(sqlite::Database database) : db(std::move(database)) {}

    // Declared before the statements so that it is destroyed after them, since members go in
    // reverse order.
    sqlite::Database db;
    sqlite::Statement listRegistrations;
    // A conflict updates the row in place, so a refreshed registration keeps its id and with it
    // its position in listRegistrations.
    sqlite::Statement upsertRegistration;
    sqlite::Statement deleteRegistration;
    sqlite::Statement listEvents;
    sqlite::Statement insertEvent;
    sqlite::Statement deleteEvent;
    sqlite::Statement readDelivered;
    sqlite::Statement writeDelivered;
    sqlite::Statement deleteDelivered;
    // Inserts nothing when the digest is already known; addEvent recognises a duplicate by the
    // change count of 0.
    sqlite::Statement rememberDigest;
    // Reads newest first so that the limit cuts off the oldest ids.
    sqlite::Statement listDeliveryIds;
    // Deletes by age or by id, whichever bound a row falls under.
    sqlite::Statement expireDigests;
    // Transaction control, prepared once rather than parsed at every commit.
    sqlite::Statement begin;
    sqlite::Statement commit;
    sqlite::Statement rollback;
    // The three savepoint statements share the name "job". One savepoint is released before the
    // next begins, so they never nest.
    sqlite::Statement savepoint;
    sqlite::Statement release;
    sqlite::Statement rollbackToSavepoint;

    // Preparing compiles the SQL against the tables, so it fails unless the schema is already at
    // the current version. For a new store this runs inside the transaction that creates the
    // tables.
    Result<void> prepareAll() {
        struct Item {
            sqlite::Statement* statement;
            const char* sql;
        };
        for (const auto& [statement, sql] : std::initializer_list<Item>{
                 {&listRegistrations,
                  "SELECT repo, issue, branch, url, last_seen, owner, claimed FROM registrations "
                  "ORDER BY id"},
                 {&upsertRegistration,
                  "INSERT INTO registrations(repo, issue, branch, url, last_seen, owner, claimed) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(repo, issue, branch, url) "
                  "DO UPDATE SET last_seen = excluded.last_seen, owner = excluded.owner, "
                  "claimed = excluded.claimed"},
                 {&deleteRegistration,
                  "DELETE FROM registrations WHERE repo = ?1 AND issue = ?2 AND branch = ?3 AND "
                  "url = ?4"},
                 {&listEvents,
                  "SELECT e.id, e.webhook, e.lane, e.body, e.received_ms, e.targets, d.targets "
                  "FROM events e LEFT JOIN delivered d ON d.event = e.id ORDER BY e.id"},
                 {&insertEvent,
                  "INSERT INTO events(webhook, lane, body, received_ms, targets) "
                  "VALUES(?1, ?2, ?3, ?4, ?5)"},
                 {&deleteEvent, "DELETE FROM events WHERE id = ?1"},
                 {&readDelivered, "SELECT targets FROM delivered WHERE event = ?1"},
                 {&writeDelivered,
                  "INSERT INTO delivered(event, targets) VALUES(?1, ?2) ON CONFLICT(event) "
                  "DO UPDATE SET targets = excluded.targets"},
                 {&deleteDelivered, "DELETE FROM delivered WHERE event = ?1"},
                 {&rememberDigest,
                  "INSERT INTO webhook_digests(digest, seen_ms, delivery) VALUES(?1, ?2, ?3) "
                  "ON CONFLICT(digest) DO NOTHING"},
                 {&listDeliveryIds,
                  "SELECT delivery, seen_ms FROM webhook_digests WHERE delivery != '' AND "
                  "seen_ms >= ?1 ORDER BY id DESC LIMIT ?2"},
                 {&expireDigests, "DELETE FROM webhook_digests WHERE seen_ms < ?1 OR id <= ?2"},
                 {&begin, "BEGIN IMMEDIATE"},
                 {&commit, "COMMIT"},
                 {&rollback, "ROLLBACK"},
                 {&savepoint, "SAVEPOINT job"},
                 {&release, "RELEASE job"},
                 {&rollbackToSavepoint, "ROLLBACK TO job"},
             }) {
            auto prepared = db.prepare(sql);
            if (!prepared) return fail(prepared.error());
            *statement = std::move(*prepared);
        }
        return ok();
    }

    // Removes the finished events (`eventIds`) and marks the other deliveries done in their
    // event's bitmap, one update per event.
    Result<void> remove(const std::vector<int64_t>& deliveryIds,
                        const std::vector<int64_t>& eventIds) {
        for (const int64_t id : eventIds) {
            // The bitmap row goes first because it references the event.
            for (sqlite::Statement* statement : {&deleteDelivered, &deleteEvent}) {
                auto done = statement->bind(1, id);
                if (done) done = statement->run();
                // run resets the statement itself, but a failed bind never gets that far.
                statement->reset();
                if (!done) return done;
            }
        }
        const std::set<int64_t> finished(eventIds.begin(), eventIds.end());
        std::map<int64_t, std::vector<std::size_t>> done;
        for (const int64_t id : deliveryIds) {
            // Deliveries of a finished event are skipped, because writing their bitmap would bring
            // back the row just deleted. With event 3 finished, ids 3145733 (event 3, target 5)
            // and 4194305 (event 4, target 1) leave only target 1 of event 4 to mark.
            if (finished.count(eventOf(id)) == 0) done[eventOf(id)].push_back(targetOf(id));
        }
        for (const auto& [event, targets] : done) {
            std::string bits;
            auto read = readDelivered.bind(1, event);
            Result<bool> row = read ? readDelivered.step() : fail(read.error());
            // Without a row, the bitmap stays empty and this becomes the event's first mark. The
            // new marks are merged into what was read, since the write below replaces the whole
            // bitmap.
            if (row && *row) bits = readDelivered.text(0);
            readDelivered.reset();
            if (!row) return fail(row.error());
            for (const std::size_t target : targets) markDelivered(bits, target);
            auto written = writeDelivered.bind(1, event);
            // The bytes are bound without copying, so bits must outlive the run and must not
            // change after this point.
            if (written) written = writeDelivered.bindBlob(2, bits);
            if (written) written = writeDelivered.run();
            writeDelivered.reset();
            if (!written) return written;
        }
        return ok();
    }

    // A registration without an owner and one owned by the dispatcher both store an empty owner
    // name. The claimed column, 0 or 1, is what keeps them apart when registrations reads them
    // back.
    Result<void> save(const AgentRegistration& r, const std::optional<RegistrationOwner>& owner,
                      TimePoint lastSeen) {
        // Bound text is not copied: the owner's name lives until the statement has run.
        const std::string ownerSlot = owner ? owner->slot : std::string();
        if (auto bound =
                upsertRegistration.bindAll(r.Repo, r.Issue, r.Branch, r.URL, unixSeconds(lastSeen),
                                           ownerSlot, owner ? int64_t{1} : int64_t{0});
            !bound) {
            upsertRegistration.reset();
            return bound;
        }
        return upsertRegistration.run();
    }
};

// One caller's work and the promise that wakes it. The promise is fulfilled after the transaction
// has ended, not when the work has run.
struct Store::Job {
    Work work;
    std::promise<Result<void>> done;
};

Result<std::unique_ptr<Store>> Store::open(StoreOptions options) {
    const auto wrap = [&](const Error& error) {
        return fail(error.wrap("opening database {1}: {0}", options.path));
    };
    if (const auto dir = parentDirectory(options.path); !dir.empty()) {
        if (auto made = sys::makeDirectories(dir, kStoreDirMode); !made) return wrap(made.error());
    }
    // Errors from this call and from Database::open already name the path, so they are not wrapped
    // again.
    if (auto created = createPrivateFile(options.path); !created) return fail(created.error());
    auto db = sqlite::Database::open(options.path);
    if (!db) return fail(db.error());
    auto writer = std::make_unique<Writer>(std::move(*db));
    auto& conn = writer->db;
    // One relay owns the database: the exclusive lock (taken on first access and held) makes a
    // second one fail to start instead of delivering everything twice; it also spares WAL its
    // shared-memory index. FULL syncs the WAL at every commit: a 202 promises the delivery
    // survives a power cut too, and group commit shares each fsync among the requests waiting.
    for (const char* pragma : {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = FULL"}) {
        if (auto done = conn.exec(pragma); !done) return wrap(done.error());
    }
    auto version = conn.queryInteger("PRAGMA user_version");
    if (!version) return wrap(version.error());
    // An unknown newer schema is refused before anything in it is changed.
    if (*version > kStoreSchemaVersion) {
        return fail("opening database {}: schema version {} is newer than this relay's ({})",
                    options.path, *version, kStoreSchemaVersion);
    }
    bool imported = false;
    // SQLite reports 0 until user_version is set, so this is a new file or one whose creation was
    // rolled back. The version is committed together with the imported rows, which is why the
    // import cannot happen twice.
    if (*version == 0) {
        std::vector<StoredRegistration> legacy;
        if (!options.legacyStateFile.empty()) {
            auto exists = sys::fileExists(options.legacyStateFile);
            if (!exists) return fail(exists.error().wrap("reading state file: {}"));
            if (*exists) {
                // The state file is read before the transaction begins. If it cannot be read, the
                // database stays at version 0 and the next start tries the import again.
                auto read = readLegacyState(options.legacyStateFile);
                if (!read) return fail(read.error());
                legacy = std::move(*read);
                imported = true;
            }
        }
        if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return wrap(begun.error());
        auto created = conn.exec(kSchemaV2);
        // A new store takes the same step as an upgraded one, so both end with the same schema.
        if (created) created = conn.exec(kMigrationFromV2);
        // The statements are needed before the commit, because save uses one for the imported
        // rows.
        if (created) created = writer->prepareAll();
        for (const auto& entry : legacy) {
            // After the first failure the remaining entries are skipped and the whole creation is
            // rolled back below.
            if (created) created = writer->save(entry.registration, entry.owner, entry.lastSeen);
        }
        if (created) created = conn.exec("COMMIT");
        if (!created) {
            (void)conn.exec("ROLLBACK");
            return wrap(created.error());
        }
        if (imported) {
            const std::string renamed = options.legacyStateFile + ".imported";
            // Renaming comes after the commit, so the only copy of the registrations is never
            // moved away before the database holds them. If the rename fails, a warning is enough:
            // the version is no longer 0 and the old file is not read again.
            if (std::rename(options.legacyStateFile.c_str(), renamed.c_str()) != 0) {
                logf("relay: warning: could not rename {} after importing it: {}",
                     options.legacyStateFile, std::strerror(errno));
            }
            logf("relay: imported {} registration(s) from {} (kept as {})", legacy.size(),
                 options.legacyStateFile, renamed);
        }
    } else {
        if (*version < kStoreSchemaVersion) {
            // One transaction: a failed migration leaves the store as the older relay wrote it.
            auto migrated = conn.exec("BEGIN IMMEDIATE");
            // Version 1 passes through version 2 on its way to 3, while version 2 takes only the
            // second step.
            if (migrated && *version == 1) migrated = conn.exec(kMigrationFromV1);
            if (migrated) migrated = conn.exec(kMigrationFromV2);
            if (migrated) migrated = conn.exec("COMMIT");
            if (!migrated) {
                (void)conn.exec("ROLLBACK");
                return wrap(*version == 1
                                ? migrated.error().wrap("upgrading schema version 1: {}")
                                : migrated.error().wrap("upgrading schema version 2: {}"));
            }
            logf("relay: upgraded database {} to schema version {}", options.path,
                 kStoreSchemaVersion);
        }
        // This must follow the migration, because the statements name columns and a table that it
        // adds.
        if (auto prepared = writer->prepareAll(); !prepared) return wrap(prepared.error());
    }
    // The upgrade from version 1 gives an empty list to an event that had no delivery rows left.
    // Such an event has nothing to deliver.
    if (auto cleaned = conn.exec("DELETE FROM events WHERE targets = ''"); !cleaned) {
        return wrap(cleaned.error());
    }
    std::unique_ptr<Store> store(new Store(std::move(writer), options));
    return store;
}

Store::Store(std::unique_ptr<Writer> writer, const StoreOptions& options)
    : writer_(std::move(writer)),
      beforeCommit_(options.beforeCommit),
      digestWindow_(options.digestWindow),
      maxDigests_(options.maxDigests) {
    // The thread starts in the constructor's body, when every member is already built, because run
    // uses them at once.
    thread_ = std::thread([this] { run(); });
}

// Work already queued is still carried out: run returns only when it finds both queues empty, and
// the join waits for that.
Store::~Store() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

// The writer thread's loop: wait, take everything queued, run it as one transaction, then report
// to each caller. mu_ is not held during the database work, so new jobs can gather meanwhile and
// share the next commit.
void Store::run() {
    std::vector<std::shared_ptr<Job>> batch;
    for (;;) {
        Removals removals;
        {
            std::unique_lock lock(mu_);
            queued_.wait(lock,
                         [this] { return stopping_ || !jobs_.empty() || !removals_.empty(); });
            if (jobs_.empty() && !stopping_) {
                // Removals alone wait a little for a write whose commit they can share.
                queued_.wait_for(lock, kRemovalDelay,
                                 [this] { return stopping_ || !jobs_.empty(); });
            }
            // The first wait ends with both queues empty only when the store is stopping, so this
            // is the thread's way out.
            if (jobs_.empty() && removals_.empty()) return;
            batch.assign(jobs_.begin(), jobs_.end());
            jobs_.clear();
            removals = std::exchange(removals_, {});
        }
        Writer& w = *writer_;
        // Runs one piece of work in a savepoint of its own, so that its failure (its `result`)
        // leaves the rest of the transaction whole; returns the transaction's state.
        const auto saved = [&w](const std::function<Result<void>()>& work, Result<void>& result) {
            // An error in the savepoint statements themselves is returned as the transaction's
            // failure, unlike an error of the work.
            if (auto begun = w.savepoint.run(); !begun) return begun;
            result = work();
            // ROLLBACK TO undoes the work but leaves the savepoint open, so the release below is
            // needed after a failure as well.
            if (!result) (void)w.rollbackToSavepoint.run();
            return w.release.run();
        };
        std::vector<Result<void>> results(batch.size(), ok());
        Result<void> removed = ok();
        Result<void> transaction = w.begin.run();
        if (transaction && !removals.empty()) {
            // A failed removal lands in removed, which is only logged, so it does not fail the
            // jobs sharing the transaction.
            transaction =
                saved([&] { return w.remove(removals.deliveries, removals.events); }, removed);
        }
        // The loop stops when the transaction itself breaks, not when a job fails. If the second
        // of three jobs fails, the third still runs and the commit keeps the first and third.
        for (std::size_t i = 0; i < batch.size() && transaction; ++i) {
            transaction = saved([&] { return batch[i]->work(w); }, results[i]);
        }
        if (transaction && beforeCommit_) transaction = beforeCommit_();
        if (transaction) transaction = w.commit.run();
        if (!transaction) {
            (void)w.rollback.run();
            logf("relay: database write failed: {}", transaction.error().message());
        } else {
            std::lock_guard lock(mu_);
            ++commits_;
        }
        if (transaction && !removed) {
            logf("relay: database write failed: {}", removed.error().message());
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Callers hear back only now, so success means committed. When the transaction failed,
            // every job gets that error, even one whose own work went well; otherwise each gets
            // its own result.
            batch[i]->done.set_value(transaction ? std::move(results[i]) : transaction);
        }
        // Lets go of the jobs before the next wait, which may be long.
        batch.clear();
    }
}

// Blocks until the writer thread has dealt with the work, which is why callers can capture their
// locals and arguments by reference. It must not be called from inside a piece of work: the writer
// thread would then wait for itself.
Result<void> Store::write(Work work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    auto done = job->done.get_future();
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(job);
    }
    queued_.notify_one();
    return done.get();
}

// An empty job is enough: everything queued earlier is taken in the same transaction or a previous
// one, pending removals included. It also cuts short the delay that removals alone would wait.
Result<void> Store::sync() {
    return write([](Writer&) { return ok(); });
}

uint64_t Store::commits() const {
    std::lock_guard lock(mu_);
    return commits_;
}

Result<std::vector<StoredRegistration>> Store::registrations() {
    std::vector<StoredRegistration> out;
    auto read = write([&out](Writer& w) -> Result<void> {
        auto& s = w.listRegistrations;
        Result<bool> row;
        while ((row = s.step()) && *row) {
            std::optional<RegistrationOwner> owner;
            // The claimed flag decides, not the name, because an empty slot name is a valid owner.
            if (s.integer(6) != 0) owner = RegistrationOwner{s.text(5)};
            out.push_back({AgentRegistration{s.text(0), s.integer(1), s.text(2), s.text(3)},
                           fromSeconds(s.integer(4)), std::move(owner)});
        }
        // Ends the read whether it finished or failed, so that the statement can run again. The
        // error is already held in row.
        s.reset();
        if (!row) return fail(row.error());
        return ok();
    });
    if (!read) return fail(read.error());
    return out;
}

Result<void> Store::saveRegistration(const AgentRegistration& registration,
                                     const std::optional<RegistrationOwner>& owner,
                                     TimePoint lastSeen) {
    return write([&](Writer& w) { return w.save(registration, owner, lastSeen); });
}

Result<void> Store::deleteRegistrations(const std::vector<AgentRegistration>& registrations) {
    return write([&](Writer& w) -> Result<void> {
        auto& s = w.deleteRegistration;
        // The first error ends the loop, and the job's savepoint then undoes the deletions before
        // it, so the list goes entirely or not at all. A registration that is not in the table is
        // no error.
        for (const auto& r : registrations) {
            auto done = s.bindAll(r.Repo, r.Issue, r.Branch, r.URL);
            if (done) done = s.run();
            s.reset();
            if (!done) return done;
        }
        return ok();
    });
}

Result<std::vector<std::pair<TimePoint, std::string>>> Store::deliveryIds(TimePoint since,
                                                                          std::size_t limit) {
    std::vector<std::pair<TimePoint, std::string>> out;
    auto read = write([&](Writer& w) -> Result<void> {
        auto& s = w.listDeliveryIds;
        auto bound = s.bindAll(unixMillis(since), static_cast<int64_t>(limit));
        // A failed bind becomes a failed row, so the loop is skipped and the error takes the same
        // path as one from step.
        Result<bool> row = bound ? s.step() : fail(bound.error());
        for (; row && *row; row = s.step()) out.emplace_back(fromMillis(s.integer(1)), s.text(0));
        s.reset();
        if (!row) return fail(row.error());
        return ok();
    });
    if (!read) return fail(read.error());
    // The query gives the newest first, and callers get the oldest first. With ids 1 to 5 and a
    // limit of 3, it reads 5, 4, 3 and returns 3, 4, 5.
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::vector<StoredDelivery>> Store::deliveries() {
    std::vector<StoredDelivery> out;
    std::vector<int64_t> finished;  // events with every target done, left by an older relay
    auto read = write([&out, &finished](Writer& w) -> Result<void> {
        auto& s = w.listEvents;
        Result<bool> row;
        while ((row = s.step()) && *row) {
            const int64_t eventId = s.integer(0);
            const std::string webhook = s.text(1);
            const std::string lane = s.text(2);
            // One copy of the body is shared by all deliveries of the event.
            const auto body = std::make_shared<const std::string>(s.text(3));
            const TimePoint received = fromMillis(s.integer(4));
            const std::string targets = s.text(5);
            // The left join gives NULL when the event has no bitmap row, which reads as an empty
            // string: no target is done.
            const std::string delivered = s.text(6);
            if (targets.empty()) {
                finished.push_back(eventId);
                continue;
            }
            bool pending = false;
            std::size_t index = 0;
            // The index moves on for delivered targets too, so that it matches the bitmap. For
            // "a\nb", the first pass covers 0 to 1 and the second 2 to 3, where the missing
            // newline is replaced by the list's size; start then becomes 4, past the size of 3,
            // and the loop ends.
            for (std::size_t start = 0; start <= targets.size(); ++index) {
                const std::size_t end = std::min(targets.find('\n', start), targets.size());
                if (!isDelivered(delivered, index)) {
                    out.push_back({deliveryId(eventId, index), eventId,
                                   targets.substr(start, end - start), lane, webhook, body,
                                   received});
                    pending = true;
                }
                start = end + 1;
            }
            if (!pending) finished.push_back(eventId);
        }
        s.reset();
        if (!row) return fail(row.error());
        return ok();
    });
    if (!read) return fail(read.error());
    // Queued only after the read has returned, and without waiting for the removal to be
    // committed.
    if (!finished.empty()) removeDeliveries({}, std::move(finished));
    return out;
}

Result<Store::AddedEvent> Store::addEvent(const std::string& webhook, const std::string& lane,
                                          const std::string& body, TimePoint received,
                                          const std::vector<std::string>& targets,
                                          const std::string& digest) {
    if (targets.empty() || targets.size() > kMaxTargets) {
        return fail("an event needs between 1 and {} targets, got {}", kMaxTargets, targets.size());
    }
    std::string list;
    for (const auto& target : targets) {
        // Targets are stored in one text separated by newlines, so an empty one or one containing
        // a newline would shift the indexes of those after it.
        if (target.empty() || target.find('\n') != std::string::npos) {
            return fail("target URL {} cannot be stored", quote(target));
        }
        if (!list.empty()) list += '\n';
        list += target;
    }
    // Filled in on the writer thread and read here only after write has returned successfully.
    AddedEvent added;
    auto written = write([&](Writer& w) -> Result<void> {
        if (!digest.empty()) {
            // The digest and the event share the job's savepoint. If storing the event fails, the
            // digest is undone with it, and the same webhook sent again is not taken for a
            // duplicate.
            auto remembered = w.rememberDigest.bindBlob(1, digest);
            if (remembered) remembered = w.rememberDigest.bind(2, unixMillis(received));
            if (remembered) remembered = w.rememberDigest.bind(3, webhook);
            if (remembered) remembered = w.rememberDigest.run();
            w.rememberDigest.reset();
            if (!remembered) return remembered;
            // The digest was already there. The job still succeeds, but no event is stored and the
            // caller learns of it through the duplicate flag.
            if (w.db.changes() == 0) {
                added.duplicate = true;
                return ok();
            }
            // The oldest go once past the window or the bound (ids grow with time).
            const int64_t newest = w.db.lastInsertId();
            // With a bound of 1000 and a newest id of 5000, ids up to 4000 go and at most 1000
            // rows remain. Rows within that bound still go when they are older than the window.
            auto expired = w.expireDigests.bindAll(unixMillis(received - digestWindow_),
                                                   newest - static_cast<int64_t>(maxDigests_));
            if (expired) expired = w.expireDigests.run();
            w.expireDigests.reset();
            if (!expired) return expired;
        }
        auto& event = w.insertEvent;
        auto bound = event.bindAll(webhook, lane);
        if (bound) bound = event.bindBlob(3, body);
        if (bound) bound = event.bind(4, unixMillis(received));
        if (bound) bound = event.bind(5, list);
        if (bound) bound = event.run();
        event.reset();
        if (!bound) return bound;
        // This must be read right after the event's insert, since the connection remembers only
        // the latest row id and the digest's insert has set one too.
        added.eventId = w.db.lastInsertId();
        return ok();
    });
    if (!written) return fail(written.error());
    if (added.duplicate) return added;
    added.deliveryIds.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The index is the target's place in the stored list, so deliveries works out the same ids
        // when it reads the event back.
        added.deliveryIds.push_back(deliveryId(added.eventId, i));
    }
    return added;
}

// Returns without waiting for the commit. Until the writer thread has committed the removal, the
// database still lists these deliveries as pending, so a restart before then would load them
// again.
void Store::removeDeliveries(std::vector<int64_t> deliveryIds, std::vector<int64_t> eventIds) {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = removals_.empty();
        removals_.deliveries.insert(removals_.deliveries.end(), deliveryIds.begin(),
                                    deliveryIds.end());
        removals_.events.insert(removals_.events.end(), eventIds.begin(), eventIds.end());
    }
    // The writer waits for the first removal only; later ones join it.
    if (first) queued_.notify_one();
}

}  // namespace orvak::relay
