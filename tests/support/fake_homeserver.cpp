/*
 * Builds Matrix JSON from scripted batches and answers a client's sync, join, whoami and room
 * calls with it. The handlers run on the embedded HTTP server's threads while the test scripts
 * answers from its own, so mu_ guards the state both sides touch. Queued answers, the sync counter
 * and the closing flag share one condition variable, which wakes held syncs as well as waiting
 * tests. The request lists are filtered from the HTTP server's own record, so refused calls appear
 * in them too.
 */
#include "support/fake_homeserver.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "support/percent_decoding.h"
#include "support/test_ca.h"

namespace orvak::testing {

namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kJoinPrefix = "/_matrix/client/v3/join/";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
constexpr std::string_view kRoomsPrefix = "/_matrix/client/v3/rooms/";

// The longest a sync is held, whatever `timeout` it asks for.
constexpr std::chrono::milliseconds kMaxHold{30000};

FakeResponse matrixError(int status, std::string_view errcode, std::string_view message) {
    return FakeResponse::json(status,
                              nlohmann::json{{"errcode", errcode}, {"error", message}}.dump());
}

// An absent or non-numeric value such as "-1" means no hold, and large values are cut to the
// limit: "5000" holds for 5 s, "45000" for 30 s.
std::chrono::milliseconds requestedHold(const RecordedRequest& request) {
    const std::string text = request.queryParam("timeout");
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::chrono::milliseconds{0};
    }
    // Nine digits fit even a 32-bit long, so std::stol below cannot throw out_of_range; longer
    // text takes the full hold without being parsed.
    if (text.size() > 9) return kMaxHold;
    return std::min(std::chrono::milliseconds{std::stol(text)}, kMaxHold);
}

}  // namespace

nlohmann::json roomMessage(const std::string& sender, const std::string& body,
                           const std::string& msgtype) {
    // Shared by the whole process and atomic, so ids stay distinct across rooms, batches and
    // threads. The first event is "$event1".
    static std::atomic<std::size_t> counter{0};
    return {{"type", "m.room.message"},
            {"sender", sender},
            {"event_id", "$event" + std::to_string(++counter)},
            {"origin_server_ts", 1700000000000},
            {"content", {{"msgtype", msgtype}, {"body", body}}}};
}

SyncBatch& SyncBatch::joined(const std::string& roomId) {
    auto found = std::find_if(rooms.begin(), rooms.end(),
                              [&](const auto& room) { return room.first == roomId; });
    if (found == rooms.end()) rooms.emplace_back(roomId, std::vector<nlohmann::json>{});
    return *this;
}

SyncBatch& SyncBatch::event(const std::string& roomId, nlohmann::json event) {
    joined(roomId);
    for (auto& room : rooms) {
        // Moving inside the loop works because joined() keeps one entry per id; a duplicate put
        // into the public vector by hand would get the moved-from value, null.
        if (room.first == roomId) room.second.push_back(std::move(event));
    }
    return *this;
}

SyncBatch& SyncBatch::message(const std::string& roomId, const std::string& sender,
                              const std::string& body, const std::string& msgtype) {
    return event(roomId, roomMessage(sender, body, msgtype));
}

SyncBatch& SyncBatch::invite(const std::string& roomId, const std::string& inviter,
                             const std::string& invitee) {
    invites.push_back(Invite{roomId, inviter, invitee});
    return *this;
}

std::string SyncBatch::toJson() const {
    // A default json value is null, so this starts as an object to give "join": {} for a batch
    // without rooms.
    nlohmann::json join = nlohmann::json::object();
    for (const auto& [roomId, events] : rooms) {
        join[roomId] = {{"timeline", {{"events", events}, {"limited", false}}},
                        {"state", {{"events", nlohmann::json::array()}}}};
    }
    nlohmann::json invite = nlohmann::json::object();
    for (const auto& entry : invites) {
        nlohmann::json state = nlohmann::json::array();
        state.push_back({{"type", "m.room.name"},
                         {"state_key", ""},
                         {"sender", "@someone:fake.test"},
                         {"content", {{"name", "a room"}}}});
        if (!entry.inviter.empty()) {
            state.push_back({{"type", "m.room.member"},
                             {"state_key", entry.invitee},
                             {"sender", entry.inviter},
                             {"content", {{"membership", "invite"}}}});
        }
        // A second invitation to the same room replaces the first, since the object holds one
        // value per room id.
        invite[entry.roomId] = {{"invite_state", {{"events", state}}}};
    }
    return nlohmann::json{{"next_batch", nextBatch},
                          {"rooms", {{"join", join}, {"invite", invite}}}}
        .dump();
}

// The listener starts while server_ is constructed, after the other members are ready because it
// is declared last. Until the body adds the routes, a request would get the HTTP server's 404.
FakeHomeserver::FakeHomeserver(std::string userId, std::string token)
    : userId_(std::move(userId)),
      token_(std::move(token)),
      initial_(FakeResponse::json(200, SyncBatch("s0").toJson())) {
    addRoutes();
}

FakeHomeserver::FakeHomeserver(const TestCa& ca, std::string userId, std::string token)
    : userId_(std::move(userId)),
      token_(std::move(token)),
      initial_(FakeResponse::json(200, SyncBatch("s0").toJson())),
      server_(ca) {
    addRoutes();
}

void FakeHomeserver::addRoutes() {
    server_.on("*", std::string(kRoomsPrefix) + "*",
               [this](const RecordedRequest& request) { return answerRoom(request); });
    server_.on("GET", std::string(kSyncPath),
               [this](const RecordedRequest& request) { return answerSync(request); });
    server_.on("POST", std::string(kJoinPrefix) + "*",
               [this](const RecordedRequest& request) { return answerJoin(request); });
    server_.on("GET", std::string(kWhoamiPath),
               [this](const RecordedRequest& request) { return answerWhoami(request); });
}

FakeHomeserver::~FakeHomeserver() {
    {
        // Held syncs must wake before server_ is destroyed, since its destructor joins the threads
        // they block. Without the flag that join could last for the whole hold, up to 30 s.
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    changed_.notify_all();
}

std::string FakeHomeserver::url() const { return server_.url(); }

void FakeHomeserver::setInitialSync(const SyncBatch& batch) {
    std::lock_guard lock(mu_);
    initial_ = FakeResponse::json(200, batch.toJson());
}

// Stays in force until another initial answer replaces it, unlike a queued failure, which one sync
// uses up.
void FakeHomeserver::failInitialSync(int status, std::string body) {
    std::lock_guard lock(mu_);
    initial_ = FakeResponse::json(status, std::move(body));
}

void FakeHomeserver::queueSync(const SyncBatch& batch) { queueSyncRaw(batch.toJson()); }

void FakeHomeserver::queueSyncFailure(int status, std::string body) {
    enqueue(FakeResponse::json(status, std::move(body)));
}

void FakeHomeserver::queueSyncRaw(std::string body) {
    enqueue(FakeResponse::json(200, std::move(body)));
}

void FakeHomeserver::enqueue(FakeResponse answer) {
    {
        std::lock_guard lock(mu_);
        queued_.push_back(std::move(answer));
    }
    // Held syncs and waiting tests sleep on the same condition variable, so notify_one could wake
    // a test whose condition is still false and leave the sync asleep.
    changed_.notify_all();
}

std::size_t FakeHomeserver::pendingSyncs() const {
    std::lock_guard lock(mu_);
    return queued_.size();
}

void FakeHomeserver::failJoin(const std::string& roomId, int status, std::string body) {
    std::lock_guard lock(mu_);
    joinFailures_.insert_or_assign(roomId, FakeResponse::json(status, std::move(body)));
}

void FakeHomeserver::failWhoami(int status, std::string body) {
    std::lock_guard lock(mu_);
    whoamiFailure_ = FakeResponse::json(status, std::move(body));
}

std::vector<RecordedRequest> FakeHomeserver::syncRequests() const {
    return server_.requestsTo("GET", kSyncPath);
}

std::vector<RecordedRequest> FakeHomeserver::joinRequests() const {
    std::vector<RecordedRequest> joins;
    // requests() returns a copy, so moving entries out leaves the server's record untouched. Any
    // method counts here, even one the POST route does not answer.
    for (auto& request : server_.requests()) {
        if (request.path.rfind(kJoinPrefix, 0) == 0) joins.push_back(std::move(request));
    }
    return joins;
}

std::vector<RecordedRequest> FakeHomeserver::whoamiRequests() const {
    return server_.requestsTo("GET", kWhoamiPath);
}

std::vector<std::string> FakeHomeserver::joinedRooms() const {
    std::lock_guard lock(mu_);
    return joinedRooms_;
}

bool FakeHomeserver::waitForSyncs(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return syncCount_ >= count; });
}

std::optional<FakeResponse> FakeHomeserver::refuseUnauthorized(
    const RecordedRequest& request) const {
    if (!request.hasHeader("Authorization")) {
        return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
    }
    if (request.header("Authorization") != "Bearer " + token_) {
        return matrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
    }
    return std::nullopt;
}

bool FakeHomeserver::waitForQueuedSyncsProcessed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The answer leaves the queue before the client has handled it, so an empty queue is not
    // enough. If sync 3 took the last answer, this waits for sync 4, which a client that syncs in
    // sequence sends only after receiving that answer.
    return changed_.wait_for(lock, timeout,
                             [&] { return queued_.empty() && syncCount_ > lastQueuedAnswerAt_; });
}

FakeResponse FakeHomeserver::answerSync(const RecordedRequest& request) {
    std::size_t number = 0;
    {
        std::lock_guard lock(mu_);
        // Numbered on arrival, before the token check and the hold, so waitForSyncs also counts
        // refused and still held syncs.
        number = ++syncCount_;
    }
    changed_.notify_all();
    if (auto refusal = refuseUnauthorized(request)) return *refusal;

    const std::string since = request.queryParam("since");
    std::unique_lock lock(mu_);
    if (since.empty()) return initial_;
    // The wait releases mu_, so tests can queue answers and other requests proceed meanwhile. If
    // closing_ ends it, an answer still queued is handed out as usual.
    changed_.wait_for(lock, requestedHold(request), [&] { return closing_ || !queued_.empty(); });
    // Echoing `since` as the next token leaves the client's position unchanged after an idle poll.
    if (queued_.empty()) return FakeResponse::json(200, SyncBatch(since).toJson());
    FakeResponse answer = std::move(queued_.front());
    queued_.pop_front();
    lastQueuedAnswerAt_ = number;
    lock.unlock();
    changed_.notify_all();
    return answer;
}

FakeResponse FakeHomeserver::answerJoin(const RecordedRequest& request) {
    if (auto refusal = refuseUnauthorized(request)) return *refusal;
    // The route guarantees the prefix and the path excludes the query, so "%21a%3Afake.test"
    // remains and gives "!a:fake.test", the form failJoin expects.
    const std::string roomId =
        percentDecode(std::string_view(request.path).substr(kJoinPrefix.size()));
    std::lock_guard lock(mu_);
    if (auto failure = joinFailures_.find(roomId); failure != joinFailures_.end()) {
        return failure->second;
    }
    joinedRooms_.push_back(roomId);
    return FakeResponse::json(200, nlohmann::json{{"room_id", roomId}}.dump());
}

FakeResponse FakeHomeserver::answerWhoami(const RecordedRequest& request) {
    if (auto refusal = refuseUnauthorized(request)) return *refusal;
    std::lock_guard lock(mu_);
    if (whoamiFailure_) return *whoamiFailure_;
    return FakeResponse::json(
        200, nlohmann::json{{"user_id", userId_}, {"device_id", "FAKEDEVICE"}, {"is_guest", false}}
                 .dump());
}

}  // namespace orvak::testing

namespace orvak::testing {

// Replaces the room's earlier list. An empty list still makes the room known, so reading it gives
// 200 and not 403.
void FakeHomeserver::setRoomMessages(const std::string& roomId,
                                     std::vector<nlohmann::json> newestFirst) {
    std::lock_guard lock(mu_);
    roomMessages_.insert_or_assign(roomId, std::move(newestFirst));
}

std::vector<RecordedRequest> FakeHomeserver::sendRequests() const {
    std::vector<RecordedRequest> sends;
    for (auto& request : server_.requests()) {
        // Looser than the check in answerRoom, and requests are recorded before the handler runs,
        // so sends answered 401 or 400 are included.
        if (request.method == "PUT" && request.path.rfind(kRoomsPrefix, 0) == 0 &&
            request.path.find("/send/") != std::string::npos) {
            sends.push_back(std::move(request));
        }
    }
    return sends;
}

std::vector<RecordedRequest> FakeHomeserver::messagesRequests() const {
    std::vector<RecordedRequest> reads;
    for (auto& request : server_.requests()) {
        if (request.method == "GET" && request.path.rfind(kRoomsPrefix, 0) == 0 &&
            request.path.size() > 9 &&
            request.path.substr(request.path.size() - 9) == "/messages") {
            reads.push_back(std::move(request));
        }
    }
    return reads;
}

FakeResponse FakeHomeserver::answerRoom(const RecordedRequest& request) {
    if (auto refusal = refuseUnauthorized(request)) return *refusal;
    // The room id is the first segment after the prefix, still escaped.
    const std::string_view rest = std::string_view(request.path).substr(kRoomsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
    }
    const std::string roomId = percentDecode(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash);

    // Three slashes mean that an event type and a transaction id segment follow "/send/"; any
    // other count falls through to the 404.
    if (request.method == "PUT" && action.rfind("/send/", 0) == 0 &&
        std::count(action.begin(), action.end(), '/') == 3) {
        // With exceptions off, bad input parses to a discarded value, which is not an object, so
        // malformed text and valid JSON such as [] both get 400.
        if (!nlohmann::json::parse(request.body, nullptr, false).is_object()) {
            return matrixError(400, "M_NOT_JSON", "Content not JSON.");
        }
        std::lock_guard lock(mu_);
        // A repeated transaction id gets a new event id too, and the sent body is not added to the
        // list that "/messages" reads.
        return FakeResponse::json(
            200, nlohmann::json{{"event_id", "$sent" + std::to_string(++sentCount_)}}.dump());
    }
    if (request.method == "GET" && action == "/messages") {
        std::lock_guard lock(mu_);
        const auto room = roomMessages_.find(roomId);
        if (room == roomMessages_.end()) {
            return matrixError(403, "M_FORBIDDEN", "User not in room");
        }
        // Used when `limit` is absent, not all digits or longer than six characters; the length
        // check keeps std::stoul in range.
        std::size_t limit = 10;
        const std::string text = request.queryParam("limit");
        if (!text.empty() && text.size() < 7 &&
            std::all_of(text.begin(), text.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            limit = std::stoul(text);
        }
        // With 3 stored events, limit=2 returns the first two and limit=50 all three, so the end
        // iterator stays inside the vector.
        const std::size_t count = std::min(limit, room->second.size());
        const nlohmann::json chunk(std::vector<nlohmann::json>(
            room->second.begin(), room->second.begin() + static_cast<std::ptrdiff_t>(count)));
        // The paging tokens are fixed and the request's own are not read, so repeated reads start
        // again from the newest event.
        return FakeResponse::json(
            200, nlohmann::json{{"chunk", chunk}, {"start", "t_start"}, {"end", "t_end"}}.dump());
    }
    return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

}  // namespace orvak::testing
