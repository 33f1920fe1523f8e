/*
 * Runs one account's sync loop. It settles the account's user id, uses a first sync as the
 * starting point without delivering its messages, then polls from the latest batch token. Each
 * later answer passes through acceptInvites before deliver, so a room just joined is already
 * watched when its messages are checked. Start-up failures end the run, while later sync failures
 * are logged and retried. Only the set of watched rooms is guarded by the mutex.
 */
#include "matrix/syncer.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace orvak::matrix {

namespace {

// The retry wait as the log line shows it: "5s", or "250ms" when not a whole number of seconds.
std::string describeDelay(std::chrono::milliseconds delay) {
    // 5000 gives "5s", while 1500 gives "1500ms" because 1.5 s is not a whole number of seconds.
    if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

}  // namespace

MatrixSyncer::MatrixSyncer(std::shared_ptr<const MatrixSyncClient> client, std::string mxid,
                           bool watchAll, const std::vector<std::string>& allowedSenders,
                           MessageCallback onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      allowedSenders_(allowedSenders.begin(), allowedSenders.end()),
      onMessage_(std::move(onMessage)),
      logf_([](std::string_view) {}) {}

std::unique_ptr<MatrixSyncer> newMatrixSyncer(std::shared_ptr<const MatrixSyncClient> client,
                                              std::string mxid, bool watchAll,
                                              const std::vector<std::string>& allowedSenders,
                                              MessageCallback onMessage) {
    return std::make_unique<MatrixSyncer>(std::move(client), std::move(mxid), watchAll,
                                          allowedSenders, std::move(onMessage));
}

void MatrixSyncer::addRoom(const std::string& roomId) {
    if (roomId.empty()) return;
    // Takes the lock exclusively, since shouldProcess may be reading the set on the loop's thread.
    std::unique_lock lock(mu_);
    rooms_.insert(roomId);
}

bool MatrixSyncer::shouldProcess(const std::string& roomId) const {
    // watchAll_ is not changed after construction, so it can be read without the lock.
    if (watchAll_) return true;
    std::shared_lock lock(mu_);
    return rooms_.count(roomId) != 0;
}

bool MatrixSyncer::senderAllowed(const std::string& sender) const {
    return allowedSenders_.empty() || allowedSenders_.count(sender) != 0;
}

void MatrixSyncer::log(std::string_view line) const {
    // setLog may have stored an empty function, and calling an empty std::function throws.
    if (logf_) logf_(line);
}

void MatrixSyncer::acceptInvites(const std::vector<MatrixInvite>& invites, std::string_view what) {
    for (const auto& invite : invites) {
        const std::string& roomId = invite.roomId;
        // With no list of senders, invitations are accepted without looking at who sent them.
        if (!allowedSenders_.empty()) {
            // Looks for the invitation addressed to this account, so mxid_ must be settled before
            // this is called. When the invite state names no inviter for it, the invitation is
            // refused just like one from an unlisted sender.
            const auto inviter = invite.inviterOf.find(mxid_);
            if (inviter == invite.inviterOf.end() || !senderAllowed(inviter->second)) {
                log(fmt::format("matrix sync: ignoring {} to {} from unlisted sender {}", what,
                                roomId,
                                inviter == invite.inviterOf.end() ? "(unknown)" : inviter->second));
                continue;
            }
        }
        log(fmt::format("matrix sync: accepting {} to {}", what, roomId));
        // A failed join is logged and the remaining invitations are still handled. The room is
        // added to the watched set only once the join has succeeded.
        if (auto joined = client_->joinRoom(roomId); !joined) {
            log(fmt::format("matrix sync: join {} failed: {}", roomId, joined.error().message()));
            continue;
        }
        addRoom(roomId);
    }
}

void MatrixSyncer::deliver(const MatrixSyncResponse& response) {
    for (const auto& room : response.joined) {
        if (!shouldProcess(room.roomId)) continue;
        for (const auto& event : room.events) {
            if (event.type != "m.room.message") continue;
            // Without this, a callback that answers in the room would receive its own answers as
            // new messages. Coming before the sender check, it also keeps them out of the log of
            // dropped messages.
            if (event.sender == mxid_) continue;
            if (!senderAllowed(event.sender)) {
                log(fmt::format("matrix sync: dropping message from unlisted sender {}",
                                event.sender));
                continue;
            }
            auto content = parseMessageContent(event.content);
            // Undecodable content, other message types such as "m.image", and empty bodies are
            // dropped without a log line.
            if (!content || content->msgtype != "m.text" || content->body.empty()) continue;
            // The callback runs inside the loop, so the next sync waits until it returns.
            if (onMessage_) onMessage_(room.roomId, event.sender, content->body);
        }
    }
}

Result<void> MatrixSyncer::run(const StopSignal& stop) {
    // A call that fails because the client's stop signal cancelled it is a stop, not an error.
    if (mxid_.empty()) {
        auto userId = client_->whoami();
        if (!userId && stop.stopRequested()) return ok();
        if (!userId) return fail(userId.error().wrap("whoami: {}"));
        mxid_ = std::move(*userId);
    }
    log(fmt::format("matrix sync: running as {}", mxid_));
    if (allowedSenders_.empty()) {
        log("matrix sync: warning: no --allow-sender is set: anyone on the homeserver can invite "
            "this account and send it commands");
    }

    // The empty token asks for an initial sync. Its result supplies the batch token, rooms and
    // pending invitations but is not passed to deliver, so messages sent before start-up are not
    // handled as new.
    auto initial = client_->sync("");
    if (!initial && stop.stopRequested()) return ok();
    if (!initial) return fail(initial.error().wrap("initial sync: {}"));
    std::string since = initial->nextBatch;
    // When all rooms are watched, shouldProcess does not consult the set, so there is no need to
    // fill it.
    if (!watchAll_) {
        for (const auto& room : initial->joined) addRoom(room.roomId);
    }
    acceptInvites(initial->invited, "pending invite");
    log("matrix sync: initial sync complete, entering loop");

    while (!stop.stopRequested()) {
        auto response = client_->sync(since);
        if (!response && stop.stopRequested()) break;
        if (!response) {
            log(fmt::format("matrix sync: sync error: {} — retrying in {}",
                            response.error().message(), describeDelay(retryDelay_)));
            // waitFor returning true means the stop came during the wait. Otherwise the retry uses
            // the unchanged `since`, so it continues from the last answer received.
            if (stop.waitFor(retryDelay_)) break;
            continue;
        }
        // An answer without a batch token must not send the next request back to an initial sync,
        // which would deliver the rooms' history as new messages.
        if (!response->nextBatch.empty()) since = response->nextBatch;
        acceptInvites(response->invited, "invite");
        deliver(*response);
    }
    return ok();
}

}  // namespace orvak::matrix
