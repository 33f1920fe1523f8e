#pragma once
// The wakeup listener's core: the pending list, the three HTTP routes, the WAKEUP announcements
// and the turning of chat messages into notifications. The `agent wakeup` command wires it to the
// process (log file, relay, Matrix loop, signals).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request_id_memory.h"
#include "agent/wakeup_events.h"
#include "agent/wakeup_pending.h"
#include "events/notification.h"
#include "net/http_server.h"
#include "trust/request_guard.h"
#include "trust/wakeup_key.h"

namespace orvak::agent {

/// The largest /wakeup body accepted; larger ones are answered 413.
inline constexpr std::size_t kMaxNotificationBytes = std::size_t{1} << 20;

/// How a listener is set up; fixed before it serves.
struct WakeupListenerOptions {
    /// Reported by /healthz; empty makes /healthz answer with an empty body.
    std::string slotName;
    /// Event types announced as WAKEUP lines; empty announces every notification.
    EventFilter eventFilter;
    /// Where WAKEUP lines are written (standard output in the command).
    int announceFd = 1;
    /// Receives warning lines (without newline); may be empty.
    std::function<void(std::string_view)> warn;
    /// Called before each write of WAKEUP lines (the command reopens a replaced log file there);
    /// may be empty.
    std::function<void()> beforeAnnounce{};
    /// How many notifications are kept before the oldest is dropped.
    std::size_t maxPending = kMaxPendingNotifications;
    /// How many bytes of notifications are kept before the oldest is dropped.
    std::size_t maxPendingBytes = kMaxPendingBytes;
    /// When given, POST /wakeup must be signed with it (see trust::RequestGuard); refusals are
    /// reported through `warn`.
    std::optional<trust::WakeupKey> verifyingKey{};
    /// Keeps the intent, title and comment of notifications and the text of chat messages as
    /// they came; by default what people cannot see there is removed (events::removeHiddenText)
    /// and each notification that had some is reported through `warn`.
    bool keepHiddenText = false;
};

/// Stores every notification, announces the ones the filter lets through as one "WAKEUP <body>\n"
/// line each, and hands the stored ones out on GET /pending. Served through installRoutes, the
/// lines of the notifications a server thread took in together go out in one write before any of
/// their answers; a dispatch's line (one with a request id) goes out at once and is synced before
/// its answer. Thread-safe: handlers run on many server threads and chat messages arrive on the
/// Matrix loop's thread.
class WakeupListener {
public:
    explicit WakeupListener(WakeupListenerOptions options);
    WakeupListener(const WakeupListener&) = delete;
    WakeupListener& operator=(const WakeupListener&) = delete;

    /// Makes notifications that name a `matrix_room_id` add that room to the Matrix loop's watched
    /// rooms through `addRoom`. Call before serving.
    void setRoomWatcher(std::function<void(const std::string&)> addRoom);

    /// Keeps the request ids announced in `memory` (by default they are kept in memory only).
    /// Call before serving.
    void rememberIdsIn(RequestIdMemory memory);

    /// Routes /wakeup (bodies capped at kMaxNotificationBytes) and /held (signed requests only
    /// when the listener has a key), /pending, /healthz and /metrics of `server` to this
    /// listener, which must outlive the server's serving, and has the server write the WAKEUP
    /// lines of its /wakeup requests before their answers (settleBeforeAnswers).
    void installRoutes(net::HttpServer& server);

    /// POST stores and announces the body, then answers 200 with an empty body; other methods 405.
    /// A body that is not one JSON document with valid UTF-8 strings is refused (400 "invalid
    /// JSON"); one with raw line breaks between its tokens is taken without its white space, so
    /// that every notification is exactly one WAKEUP line. A body with a `request_id` (a
    /// dispatch) is stored and announced once, and answered 200 only once its id and its line are
    /// both synced to disk: the id is remembered first (503 "cannot remember request id" when
    /// that fails), then the line is written at once (503 "cannot write WAKEUP line" when that
    /// fails: the id is forgotten again, the log cut back and nothing stored, so that a later
    /// delivery of the id is announced). A body whose id is remembered already is answered 200
    /// without a second line. An id that is not a request id is refused (400 "invalid
    /// request_id").
    net::ServerResponse handleWakeup(const net::ServerRequest& request);

    /// POST {"request_id":…}: 200 with {"held":true} when that id was announced (is remembered),
    /// {"held":false} otherwise; 400 without a valid id; other methods 405. The dispatcher asks
    /// before it hands a request this listener may have taken to another slot.
    net::ServerResponse handleHeld(const net::ServerRequest& request);

    /// GET drains the pending list into a JSON array (encodePending); entries whose answer could
    /// not be written out completely stay pending. Loopback peers only (403 otherwise, since
    /// dispatch messages carry tokens); other methods 405.
    net::ServerResponse handlePending(const net::ServerRequest& request);

    /// Any method: 200 with {"slot":…,"status":"ok"} and a newline, or an empty body without a
    /// slot name.
    net::ServerResponse handleHealthz(const net::ServerRequest& request) const;

    /// Takes a notification: cleans its text (unless keepHiddenText) and writes the DEL and C1
    /// characters of its strings as \u escapes, stores it, announces it when the filter lets it
    /// through, and adds the room it names to the Matrix loop.
    void notify(std::string body, const events::NotificationFields& fields);

    /// Takes a chat message: cleans `body` (unless keepHiddenText), stores {"comment":…,
    /// "event":"matrix_message","matrix_room_id":…,"matrix_source":true,"user":…} and always
    /// announces it.
    void onMatrixMessage(const std::string& roomId, const std::string& sender,
                         const std::string& body);

    /// Takes every stored notification out, in arrival order; waits for a dispatch whose line is
    /// being written.
    std::vector<std::string> takePending();

    /// Writes the WAKEUP lines waiting to go out, in one write; returns once they are written
    /// (also when another thread is writing them).
    void writeWaitingLines();

private:
    // The body as it is stored and announced: its text cleaned and its controls escaped.
    std::string prepared(std::string body, const events::NotificationFields& fields) const;
    void store(std::string body);
    // notify for a dispatch: its line (when announced) is written and synced before the entry is
    // stored; an error, with nothing stored and the log as it was, when the line cannot be.
    Result<void> notifyDurably(std::string body, const events::NotificationFields& fields);
    // Writes every line waiting in one write; writeMu_ held.
    void writeTakenLines();
    // Writes the body's line at once, or leaves it to writeWaitingLines when lines wait for it.
    void announce(std::string_view body);
    void warn(std::string_view text) const;

    const WakeupListenerOptions options_;
    PendingList pending_;
    trust::RequestGuard guard_;
    std::function<void(const std::string&)> addRoom_;
    // Lock order: idsMu_, pendingGate_, writeMu_, queueMu_.
    // Taken across remembering and announcing an id, so that one id gives one line.
    std::mutex idsMu_;
    RequestIdMemory ids_;
    // Taken by takePending and across a dispatch's line write and store (notifyDurably).
    std::mutex pendingGate_;
    // Set by installRoutes: the server calls writeWaitingLines before the answers go out.
    std::atomic<bool> linesWait_{false};
    // Lines wait in waitingLines_ (queuedLines_ counts every line queued so far) until a writer
    // takes them all; writes go one at a time under writeMu_ (taken before queueMu_), and
    // writtenLines_ tells how many of the lines queued so far are out.
    std::mutex queueMu_;
    std::string waitingLines_;       // guarded by queueMu_
    std::uint64_t queuedLines_ = 0;  // guarded by queueMu_
    std::mutex writeMu_;
    std::string writingLines_;  // guarded by writeMu_
    std::atomic<std::uint64_t> writtenLines_{0};
};

}  // namespace orvak::agent
