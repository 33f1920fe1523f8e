#include "relay/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "relay/sqlite.h"
#include "sys/files.h"

namespace orvak::relay {
namespace {

constexpr mode_t kStoreDirMode = 0700;
constexpr std::size_t kRowOverhead = 64;

// Schema version 1. Events hold a webhook's converted body once; deliveries point at them.
constexpr const char* kSchemaV1 = R"sql(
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
  received_ms INTEGER NOT NULL);
CREATE TABLE deliveries(
  id INTEGER PRIMARY KEY,
  event INTEGER NOT NULL REFERENCES events(id),
  target TEXT NOT NULL);
PRAGMA user_version = 1;
)sql";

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
    if (list == nullptr || list->is_null()) return out;
    for (const auto& item : *list) {
        auto registration = registrationFromJson(item);
        Time lastSeen;
        if (registration) {
            if (auto read = json::readField(item, "last_seen", lastSeen); !read) {
                registration = fail(read.error());
            }
        }
        if (!registration)
            return fail(registration.error().wrap("reading state file {1}: {0}", path));
        out.push_back({std::move(*registration), fromSeconds(lastSeen.unixSeconds())});
    }
    return out;
}

// Creates the file with mode 0600 when missing, so that the database and its WAL (which SQLite
// gives the database's mode) are private.
Result<void> createPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("opening database {}: {}", path, std::strerror(errno));
    ::close(fd);
    return ok();
}

}  // namespace

std::size_t storedBytes(std::size_t bodyBytes, const std::string& target) {
    return bodyBytes + target.size() + kRowOverhead;
}

std::string storePathFor(const std::string& stateFile) {
    constexpr std::string_view suffix = ".json";
    if (stateFile.size() > suffix.size() &&
        stateFile.compare(stateFile.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return stateFile.substr(0, stateFile.size() - suffix.size()) + ".db";
    }
    return stateFile + ".db";
}

struct Store::Writer {
    // The statements are prepared by prepareAll, once the schema exists.
    explicit Writer(sqlite::Database database) : db(std::move(database)) {}

    sqlite::Database db;
    sqlite::Statement listRegistrations;
    sqlite::Statement upsertRegistration;
    sqlite::Statement deleteRegistration;
    sqlite::Statement listDeliveries;
    sqlite::Statement insertEvent;
    sqlite::Statement insertDelivery;
    sqlite::Statement deleteDelivery;
    sqlite::Statement deleteEvent;
    // Transaction control, prepared once rather than parsed at every commit.
    sqlite::Statement begin;
    sqlite::Statement commit;
    sqlite::Statement rollback;
    sqlite::Statement savepoint;
    sqlite::Statement release;
    sqlite::Statement rollbackToSavepoint;

    Result<void> prepareAll() {
        struct Item {
            sqlite::Statement* statement;
            const char* sql;
        };
        for (const auto& [statement, sql] : std::initializer_list<Item>{
                 {&listRegistrations,
                  "SELECT repo, issue, branch, url, last_seen FROM registrations ORDER BY id"},
                 {&upsertRegistration,
                  "INSERT INTO registrations(repo, issue, branch, url, last_seen) "
                  "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(repo, issue, branch, url) "
                  "DO UPDATE SET last_seen = excluded.last_seen"},
                 {&deleteRegistration,
                  "DELETE FROM registrations WHERE repo = ?1 AND issue = ?2 AND branch = ?3 AND "
                  "url = ?4"},
                 {&listDeliveries,
                  "SELECT d.id, d.target, e.id, e.webhook, e.lane, e.body, e.received_ms "
                  "FROM deliveries d JOIN events e ON e.id = d.event ORDER BY d.id"},
                 {&insertEvent,
                  "INSERT INTO events(webhook, lane, body, received_ms) VALUES(?1, ?2, ?3, ?4)"},
                 {&insertDelivery, "INSERT INTO deliveries(event, target) VALUES(?1, ?2)"},
                 {&deleteDelivery, "DELETE FROM deliveries WHERE id = ?1"},
                 {&deleteEvent, "DELETE FROM events WHERE id = ?1"},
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

    Result<void> remove(const std::vector<int64_t>& deliveryIds,
                        const std::vector<int64_t>& eventIds) {
        for (const auto& [statement, ids] :
             {std::pair{&deleteDelivery, &deliveryIds}, std::pair{&deleteEvent, &eventIds}}) {
            for (const int64_t id : *ids) {
                auto done = statement->bind(1, id);
                if (done) done = statement->run();
                statement->reset();
                if (!done) return done;
            }
        }
        return ok();
    }

    Result<void> save(const AgentRegistration& r, TimePoint lastSeen) {
        if (auto bound =
                upsertRegistration.bindAll(r.Repo, r.Issue, r.Branch, r.URL, unixSeconds(lastSeen));
            !bound) {
            upsertRegistration.reset();
            return bound;
        }
        return upsertRegistration.run();
    }
};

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
    if (*version > kStoreSchemaVersion) {
        return fail("opening database {}: schema version {} is newer than this relay's ({})",
                    options.path, *version, kStoreSchemaVersion);
    }
    bool imported = false;
    if (*version == 0) {
        std::vector<StoredRegistration> legacy;
        if (!options.legacyStateFile.empty()) {
            auto exists = sys::fileExists(options.legacyStateFile);
            if (!exists) return fail(exists.error().wrap("reading state file: {}"));
            if (*exists) {
                auto read = readLegacyState(options.legacyStateFile);
                if (!read) return fail(read.error());
                legacy = std::move(*read);
                imported = true;
            }
        }
        if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return wrap(begun.error());
        auto created = conn.exec(kSchemaV1);
        if (created) created = writer->prepareAll();
        for (const auto& entry : legacy) {
            if (created) created = writer->save(entry.registration, entry.lastSeen);
        }
        if (created) created = conn.exec("COMMIT");
        if (!created) {
            (void)conn.exec("ROLLBACK");
            return wrap(created.error());
        }
        if (imported) {
            const std::string renamed = options.legacyStateFile + ".imported";
            if (std::rename(options.legacyStateFile.c_str(), renamed.c_str()) != 0) {
                logf("relay: warning: could not rename {} after importing it: {}",
                     options.legacyStateFile, std::strerror(errno));
            }
            logf("relay: imported {} registration(s) from {} (kept as {})", legacy.size(),
                 options.legacyStateFile, renamed);
        }
    } else {
        if (auto prepared = writer->prepareAll(); !prepared) return wrap(prepared.error());
    }
    if (auto cleaned =
            conn.exec("DELETE FROM events WHERE id NOT IN (SELECT event FROM deliveries)");
        !cleaned) {
        return wrap(cleaned.error());
    }
    std::unique_ptr<Store> store(new Store(std::move(writer)));
    return store;
}

Store::Store(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {
    thread_ = std::thread([this] { run(); });
}

Store::~Store() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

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
            if (jobs_.empty() && removals_.empty()) return;
            batch.assign(jobs_.begin(), jobs_.end());
            jobs_.clear();
            removals = std::exchange(removals_, {});
        }
        Writer& w = *writer_;
        // Runs one piece of work in a savepoint of its own, so that its failure (its `result`)
        // leaves the rest of the transaction whole; returns the transaction's state.
        const auto saved = [&w](const std::function<Result<void>()>& work, Result<void>& result) {
            if (auto begun = w.savepoint.run(); !begun) return begun;
            result = work();
            if (!result) (void)w.rollbackToSavepoint.run();
            return w.release.run();
        };
        std::vector<Result<void>> results(batch.size(), ok());
        Result<void> removed = ok();
        Result<void> transaction = w.begin.run();
        if (transaction && !removals.empty()) {
            transaction =
                saved([&] { return w.remove(removals.deliveries, removals.events); }, removed);
        }
        for (std::size_t i = 0; i < batch.size() && transaction; ++i) {
            transaction = saved([&] { return batch[i]->work(w); }, results[i]);
        }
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
            batch[i]->done.set_value(transaction ? std::move(results[i]) : transaction);
        }
        batch.clear();
    }
}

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
            out.push_back({AgentRegistration{s.text(0), s.integer(1), s.text(2), s.text(3)},
                           fromSeconds(s.integer(4))});
        }
        s.reset();
        if (!row) return fail(row.error());
        return ok();
    });
    if (!read) return fail(read.error());
    return out;
}

Result<void> Store::saveRegistration(const AgentRegistration& registration, TimePoint lastSeen) {
    return write([&](Writer& w) { return w.save(registration, lastSeen); });
}

Result<void> Store::deleteRegistrations(const std::vector<AgentRegistration>& registrations) {
    return write([&](Writer& w) -> Result<void> {
        auto& s = w.deleteRegistration;
        for (const auto& r : registrations) {
            auto done = s.bindAll(r.Repo, r.Issue, r.Branch, r.URL);
            if (done) done = s.run();
            s.reset();
            if (!done) return done;
        }
        return ok();
    });
}

Result<std::vector<StoredDelivery>> Store::deliveries() {
    std::vector<StoredDelivery> out;
    auto read = write([&out](Writer& w) -> Result<void> {
        auto& s = w.listDeliveries;
        std::shared_ptr<const std::string> body;
        int64_t bodyEvent = 0;
        Result<bool> row;
        while ((row = s.step()) && *row) {
            StoredDelivery d;
            d.id = s.integer(0);
            d.target = s.text(1);
            d.eventId = s.integer(2);
            d.webhook = s.text(3);
            d.lane = s.text(4);
            // Deliveries of one event are usually adjacent; they share the body then.
            if (!body || bodyEvent != d.eventId) {
                body = std::make_shared<const std::string>(s.text(5));
                bodyEvent = d.eventId;
            }
            d.body = body;
            d.received = fromMillis(s.integer(6));
            out.push_back(std::move(d));
        }
        s.reset();
        if (!row) return fail(row.error());
        return ok();
    });
    if (!read) return fail(read.error());
    return out;
}

Result<Store::AddedEvent> Store::addEvent(const std::string& webhook, const std::string& lane,
                                          const std::string& body, TimePoint received,
                                          const std::vector<std::string>& targets) {
    AddedEvent added;
    auto written = write([&](Writer& w) -> Result<void> {
        added.deliveryIds.clear();
        auto& event = w.insertEvent;
        auto bound = event.bindAll(webhook, lane);
        if (bound) bound = event.bindBlob(3, body);
        if (bound) bound = event.bind(4, unixMillis(received));
        if (bound) bound = event.run();
        event.reset();
        if (!bound) return bound;
        added.eventId = w.db.lastInsertId();
        auto& delivery = w.insertDelivery;
        for (const auto& target : targets) {
            auto inserted = delivery.bindAll(added.eventId, target);
            if (inserted) inserted = delivery.run();
            delivery.reset();
            if (!inserted) return inserted;
            added.deliveryIds.push_back(w.db.lastInsertId());
        }
        return ok();
    });
    if (!written) return fail(written.error());
    return added;
}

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
