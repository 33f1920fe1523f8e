#pragma once
// A fake Matrix homeserver for tests: a real HTTP server on 127.0.0.1 answering the sync loop's
// calls (sync, join, whoami) from a script, with long-polling syncs, and recording every request.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace orvak::testing {

class TestCa;

/// An m.room.message event from `sender` with the given message type and body.
nlohmann::json roomMessage(const std::string& sender, const std::string& body,
                           const std::string& msgtype = "m.text");

/// One scripted /sync answer: the batch token, the joined rooms with their new timeline events (in
/// the order added) and the rooms the account is invited to.
struct SyncBatch {
    std::string nextBatch;
    std::vector<std::pair<std::string, std::vector<nlohmann::json>>> rooms;
    struct Invite {
        std::string roomId;
        std::string inviter;  // empty: the invite state names nobody
        std::string invitee;
    };
    std::vector<Invite> invites;

    /// A batch with the given token and nothing else.
    explicit SyncBatch(std::string token) : nextBatch(std::move(token)) {}

    /// Lists `roomId` among the joined rooms (without events unless some are added).
    SyncBatch& joined(const std::string& roomId);
    /// Appends any event to the room's timeline.
    SyncBatch& event(const std::string& roomId, nlohmann::json event);
    /// Appends an m.room.message event to the room's timeline.
    SyncBatch& message(const std::string& roomId, const std::string& sender,
                       const std::string& body, const std::string& msgtype = "m.text");
    /// Lists `roomId` among the invitations; with an `inviter`, its invite state holds the
    /// invitation of `invitee` sent by `inviter`.
    SyncBatch& invite(const std::string& roomId, const std::string& inviter = "",
                      const std::string& invitee = "@bot:fake.test");

    /// The answer body as the homeserver sends it.
    std::string toJson() const;
};

/// The homeserver. Every call must carry "Authorization: Bearer <token>", else it answers 401 as
/// a homeserver does. A sync without `since` gets the initial answer; a sync with `since` gets the
/// next queued answer, or, when none is queued, is held open until one is queued or the request's
/// `timeout` (milliseconds) passes, and then gets an empty batch carrying the same token back.
/// Thread-safe; held syncs are released when the object is destroyed.
class FakeHomeserver {
public:
    /// A homeserver on which `token` belongs to `userId`.
    explicit FakeHomeserver(std::string userId = "@bot:fake.test",
                            std::string token = "fake-access-token");
    /// The same homeserver over HTTPS, presenting `ca`'s server certificate.
    explicit FakeHomeserver(const TestCa& ca, std::string userId = "@bot:fake.test",
                            std::string token = "fake-access-token");
    ~FakeHomeserver();
    FakeHomeserver(const FakeHomeserver&) = delete;
    FakeHomeserver& operator=(const FakeHomeserver&) = delete;

    /// "http://127.0.0.1:PORT", without a trailing slash.
    std::string url() const;
    /// The account's user id and access token.
    const std::string& userId() const { return userId_; }
    const std::string& token() const { return token_; }
    /// The underlying server, for extra routes and the full request record.
    FakeHttpServer& http() { return server_; }

    /// The answer to syncs without `since` (default: an empty batch with token "s0").
    void setInitialSync(const SyncBatch& batch);
    /// Makes syncs without `since` fail with this status and body.
    void failInitialSync(int status, std::string body);
    /// Queues the answer to the next sync with `since`.
    void queueSync(const SyncBatch& batch);
    /// Queues a failure as the answer to the next sync with `since`.
    void queueSyncFailure(int status, std::string body);
    /// Queues a 200 answer with an arbitrary body to the next sync with `since`.
    void queueSyncRaw(std::string body);
    /// Number of queued answers not yet handed out.
    std::size_t pendingSyncs() const;

    /// Makes joins of `roomId` (the decoded room id) fail with this status and body.
    void failJoin(const std::string& roomId, int status, std::string body);
    /// Makes whoami fail with this status and body.
    void failWhoami(int status, std::string body);

    /// The room's timeline for GET .../rooms/{roomId}/messages (decoded room id), newest event
    /// first as a dir=b answer lists them; at most `limit` are returned. Unknown rooms answer 403
    /// M_FORBIDDEN as a homeserver does for a room the account is not in.
    void setRoomMessages(const std::string& roomId, std::vector<nlohmann::json> newestFirst);
    /// The recorded PUT .../rooms/{roomId}/send/{eventType}/{txnId} requests; each is answered
    /// with a fresh event id ("$sent1", "$sent2", ...).
    std::vector<RecordedRequest> sendRequests() const;
    /// The recorded GET .../rooms/{roomId}/messages requests.
    std::vector<RecordedRequest> messagesRequests() const;

    /// The recorded sync requests, in arrival order.
    std::vector<RecordedRequest> syncRequests() const;
    /// The recorded join requests, in arrival order.
    std::vector<RecordedRequest> joinRequests() const;
    /// The recorded whoami requests.
    std::vector<RecordedRequest> whoamiRequests() const;
    /// The rooms joined successfully (decoded ids), in order.
    std::vector<std::string> joinedRooms() const;
    /// Waits until at least `count` sync requests arrived; false when `timeout` passes first.
    bool waitForSyncs(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    /// Waits until every queued answer has been handed out and the client has come back with a
    /// later sync, so it has finished with them; false when `timeout` passes first.
    bool waitForQueuedSyncsProcessed(std::chrono::milliseconds timeout = std::chrono::seconds{
                                         10}) const;

private:
    void enqueue(FakeResponse answer);
    FakeResponse answerSync(const RecordedRequest& request);
    FakeResponse answerJoin(const RecordedRequest& request);
    FakeResponse answerWhoami(const RecordedRequest& request);
    FakeResponse answerRoom(const RecordedRequest& request);
    void addRoutes();
    std::optional<FakeResponse> refuseUnauthorized(const RecordedRequest& request) const;

    std::string userId_;
    std::string token_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool closing_ = false;
    FakeResponse initial_;
    std::deque<FakeResponse> queued_;
    std::map<std::string, FakeResponse> joinFailures_;
    std::optional<FakeResponse> whoamiFailure_;
    std::vector<std::string> joinedRooms_;
    std::size_t syncCount_ = 0;
    std::size_t lastQueuedAnswerAt_ = 0;
    std::map<std::string, std::vector<nlohmann::json>> roomMessages_;
    std::size_t sentCount_ = 0;
    // Last member: destroyed first, after the destructor has released held syncs.
    FakeHttpServer server_;
};

}  // namespace orvak::testing
