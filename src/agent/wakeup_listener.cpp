#include "agent/wakeup_listener.h"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/wakeup_output.h"
#include "base/json.h"
#include "base/text.h"
#include "events/hidden_fields.h"
#include "events/wakeup_event.h"
#include "net/metrics.h"

namespace orvak::agent {
namespace {

net::ServerResponse methodNotAllowed() {
    return net::ServerResponse::text(405, "method not allowed");
}

// The largest /held body: one request id in a small object.
constexpr std::size_t kMaxHeldQueryBytes = 4096;

// The buffer of waiting lines is given back above this size once they are written.
constexpr std::size_t kKeptLineBuffer = 64 * 1024;

}  // namespace

WakeupListener::WakeupListener(WakeupListenerOptions options)
    : options_(std::move(options)),
      pending_(options_.maxPending, options_.maxPendingBytes),
      guard_(options_.verifyingKey, [this](std::string_view line) { warn(line); }) {}

void WakeupListener::setRoomWatcher(std::function<void(const std::string&)> addRoom) {
    addRoom_ = std::move(addRoom);
}

void WakeupListener::rememberIdsIn(RequestIdMemory memory) {
    std::lock_guard lock(idsMu_);
    ids_ = std::move(memory);
}

void WakeupListener::installRoutes(net::HttpServer& server) {
    // The lines of the notifications taken in together are written once, before their answers.
    linesWait_ = true;
    server.settleBeforeAnswers([this] { writeWaitingLines(); });
    // A notification, the health check and the metrics are answered at once, on the
    // connection's thread.
    server.route(
        "/wakeup",
        guard_.guard([this](const net::ServerRequest& request) { return handleWakeup(request); }),
        net::BodyLimit{kMaxNotificationBytes, net::BodyLimit::Over::Reject}, net::RunOn::IoThread);
    server.route(
        "/held",
        guard_.guard([this](const net::ServerRequest& request) { return handleHeld(request); }),
        net::BodyLimit{kMaxHeldQueryBytes, net::BodyLimit::Over::Reject}, net::RunOn::IoThread);
    server.route("/pending", guard_.guard([this](const net::ServerRequest& request) {
        return handlePending(request);
    }),
                 net::kNoBody);
    server.route(
        "/healthz", [this](const net::ServerRequest& request) { return handleHealthz(request); },
        net::kNoBody, net::RunOn::IoThread);
    server.route(
        "/metrics",
        [this](const net::ServerRequest& request) {
            return net::metricsResponse(
                request, {guard_.refusalFamily("orvak_wakeup_refused_requests_total")});
        },
        net::kNoBody, net::RunOn::IoThread);
}

net::ServerResponse WakeupListener::handleWakeup(const net::ServerRequest& request) {
    if (request.method != "POST") {
        return methodNotAllowed();
    }
    auto fields = events::readNotification(request.body);
    if (!fields) {
        return net::ServerResponse::text(400, "invalid JSON");
    }
    // A raw line break can only stand between tokens: without it the body is one line.
    std::string body = request.body.find_first_of("\r\n") != std::string::npos
                           ? json::withoutWhitespace(request.body)
                           : request.body;
    if (fields->requestId.empty()) {
        notify(std::move(body), *fields);
        return net::ServerResponse{};
    }
    if (!validRequestId(fields->requestId)) {
        return net::ServerResponse::text(400, "invalid request_id");
    }
    std::lock_guard lock(idsMu_);
    if (ids_.contains(fields->requestId)) {
        warn(fmt::format("request {} announced before: not announced again", fields->requestId));
        return net::ServerResponse{};
    }
    // Remembered before the line is written, and taken back when the line cannot be: the answer
    // is 200 only with both on disk, and a failure leaves neither, so that the sender may try
    // again or another slot.
    if (auto remembered = ids_.remember(fields->requestId); !remembered) {
        warn(fmt::format("warning: {}", remembered.error().message()));
        return net::ServerResponse::text(503, "cannot remember request id");
    }
    if (auto announced = notifyDurably(std::move(body), *fields); !announced) {
        warn(fmt::format("warning: request {} not announced: writing WAKEUP line: {}",
                         fields->requestId, announced.error().message()));
        if (auto forgotten = ids_.forget(fields->requestId); !forgotten) {
            warn(fmt::format("warning: {}", forgotten.error().message()));
        }
        return net::ServerResponse::text(503, "cannot write WAKEUP line");
    }
    return net::ServerResponse{};
}

net::ServerResponse WakeupListener::handleHeld(const net::ServerRequest& request) {
    if (request.method != "POST") {
        return methodNotAllowed();
    }
    const auto fields = events::readNotification(request.body);
    if (!fields || !validRequestId(fields->requestId)) {
        return net::ServerResponse::text(400, "invalid request_id");
    }
    bool held = false;
    {
        std::lock_guard lock(idsMu_);
        held = ids_.contains(fields->requestId);
    }
    return net::ServerResponse::json(200, held ? "{\"held\":true}\n" : "{\"held\":false}\n");
}

net::ServerResponse WakeupListener::handlePending(const net::ServerRequest& request) {
    if (request.method != "GET") {
        return methodNotAllowed();
    }
    if (!request.fromLoopback) {
        return net::ServerResponse::text(403, "forbidden");
    }
    // The entries leave the list now (so that a concurrent /pending does not hand them out twice)
    // and go back unless the whole answer was written.
    auto taken = std::make_shared<std::vector<std::string>>(takePending());
    auto answer = net::ServerResponse::json(200, encodePending(*taken));
    answer.onWritten = [this, taken](bool written) {
        if (!written) {
            pending_.restore(std::move(*taken));
        }
    };
    return answer;
}

net::ServerResponse WakeupListener::handleHealthz(const net::ServerRequest&) const {
    if (options_.slotName.empty()) {
        return net::ServerResponse{};
    }
    nlohmann::ordered_json health = nlohmann::ordered_json::object();
    health["slot"] = options_.slotName;
    health["status"] = "ok";
    return net::ServerResponse::json(200, json::write(health) + "\n");
}

std::string WakeupListener::prepared(std::string body,
                                     const events::NotificationFields& fields) const {
    if (!options_.keepHiddenText) {
        auto cleaned = events::removeHiddenTextFromNotification(body);
        if (cleaned.removed.any()) {
            // What kind and how much, never the text: the log is read by people and agents.
            warn(fmt::format("removed hidden text from notification event={}{}: {}",
                             quote(fields.event),
                             fields.requestId.empty() ? "" : " request_id=" + fields.requestId,
                             events::describe(cleaned.removed)));
            body = std::move(cleaned.body);
        }
    }
    // A body from another sender may hold them raw; the WAKEUP log is followed on terminals.
    return json::withControlsEscaped(body);
}

void WakeupListener::notify(std::string body, const events::NotificationFields& fields) {
    body = prepared(std::move(body), fields);
    const bool announced = shouldAnnounce(options_.eventFilter, fields.event);
    if (announced) {
        // Stored first so that a reader who sees the line can already fetch it from /pending.
        store(body);
        announce(body);
    } else {
        store(std::move(body));
    }
    if (addRoom_ && !fields.roomId.empty()) {
        addRoom_(fields.roomId);
    }
}

void WakeupListener::onMatrixMessage(const std::string& roomId, const std::string& sender,
                                     const std::string& body) {
    events::CleanedText text{body, {}};
    if (!options_.keepHiddenText) {
        text = events::removeHiddenText(body);
        if (text.removed.any()) {
            warn(fmt::format("removed hidden text from chat message room={} sender={}: {}",
                             quote(roomId), quote(sender), events::describe(text.removed)));
        }
    }
    std::string notification = events::chatMessageRecord(roomId, sender, text.text);
    store(notification);
    announce(notification);
    writeWaitingLines();  // no answer follows that would write it
}

Result<void> WakeupListener::notifyDurably(std::string body,
                                           const events::NotificationFields& fields) {
    {
        // Held until the entry is stored, so that a reader who sees the line and asks /pending
        // at once gets it; an entry whose line failed is never handed out.
        std::lock_guard gate(pendingGate_);
        if (shouldAnnounce(options_.eventFilter, fields.event)) {
            std::lock_guard writing(writeMu_);
            writeTakenLines();  // the lines queued before go first
            if (options_.beforeAnnounce) {
                options_.beforeAnnounce();
            }
            const std::string line = "WAKEUP " + body + "\n";
            if (auto written = appendWhole(options_.announceFd, line, true); !written) {
                return fail(written.error());
            }
        }
        store(std::move(body));
    }
    if (addRoom_ && !fields.roomId.empty()) {
        addRoom_(fields.roomId);
    }
    return ok();
}

std::vector<std::string> WakeupListener::takePending() {
    std::lock_guard gate(pendingGate_);
    return pending_.drain();
}

void WakeupListener::store(std::string body) {
    const auto appended = pending_.append(std::move(body));
    if (appended == PendingList::Append::DroppedOldest) {
        warn(fmt::format(
            "warning: {} notifications pending; dropping the oldest until /pending is read",
            options_.maxPending));
    } else if (appended == PendingList::Append::DroppedOldestBytes) {
        warn(fmt::format(
            "warning: {} bytes of notifications pending; dropping the oldest until /pending is "
            "read",
            options_.maxPendingBytes));
    }
}

void WakeupListener::announce(std::string_view body) {
    {
        std::lock_guard lock(queueMu_);
        waitingLines_ += "WAKEUP ";
        waitingLines_ += body;
        waitingLines_ += '\n';
        ++queuedLines_;
    }
    if (!linesWait_) {
        writeWaitingLines();
    }
}

void WakeupListener::writeWaitingLines() {
    std::uint64_t wanted = 0;
    {
        std::lock_guard lock(queueMu_);
        wanted = queuedLines_;
    }
    if (writtenLines_.load() >= wanted) {
        return;
    }
    std::lock_guard writing(writeMu_);
    if (writtenLines_.load() >= wanted) {
        return;  // written by the write that held the lock meanwhile
    }
    writeTakenLines();
}

void WakeupListener::writeTakenLines() {
    std::uint64_t taken = 0;
    {
        std::lock_guard lock(queueMu_);
        writingLines_.swap(waitingLines_);
        taken = queuedLines_;
    }
    if (writingLines_.empty()) {
        return;
    }
    if (options_.beforeAnnounce) {
        options_.beforeAnnounce();
    }
    if (auto written = appendWhole(options_.announceFd, writingLines_, false); !written) {
        warn(fmt::format("warning: writing WAKEUP line: {}", written.error().message()));
    }
    writtenLines_.store(taken);
    if (writingLines_.capacity() > kKeptLineBuffer) {
        writingLines_ = std::string();
    } else {
        writingLines_.clear();
    }
}

void WakeupListener::warn(std::string_view text) const {
    if (options_.warn) {
        options_.warn(text);
    }
}

}  // namespace orvak::agent
