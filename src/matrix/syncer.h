#pragma once
// The Matrix sync loop: follows an account's rooms by long-polling /sync, accepts invitations (only
// those from an allowed sender when senders are listed) and hands each new plain-text message from
// an accepted room and sender to a callback.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "matrix/sync_client.h"

namespace orvak::matrix {

/// Receives one accepted message: room id, sender id, body.
using MessageCallback = std::function<void(const std::string& roomId, const std::string& sender,
                                           const std::string& body)>;

/// Receives one finished log line (no trailing newline); the caller decides where it goes.
using LogFunction = std::function<void(std::string_view line)>;

/// How long the loop waits after a failed sync before retrying.
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{5000};

/// One account's sync loop. Configure it (setLog, setRetryDelay) before run starts; afterwards
/// only addRoom may be called from other threads.
class MatrixSyncer {
public:
    /// See newMatrixSyncer.
    MatrixSyncer(std::shared_ptr<const MatrixSyncClient> client, std::string mxid, bool watchAll,
                 const std::vector<std::string>& allowedSenders, MessageCallback onMessage);
    MatrixSyncer(const MatrixSyncer&) = delete;
    MatrixSyncer& operator=(const MatrixSyncer&) = delete;

    /// Replaces the log function (initially one that discards every line).
    void setLog(LogFunction log) { logf_ = std::move(log); }

    /// Replaces the wait after a failed sync (default 5 s).
    void setRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }

    /// Adds a room to the watched set; an empty id is ignored. Safe from any thread at any time.
    void addRoom(const std::string& roomId);

    /// Whether messages of this room are delivered: always when watching all rooms, otherwise
    /// when the room is in the watched set.
    bool shouldProcess(const std::string& roomId) const;

    /// Whether messages of this sender are accepted: everybody when no senders were listed.
    bool senderAllowed(const std::string& sender) const;

    /// Identifies the account (when no user id was given), syncs once to learn where "now" is,
    /// accepts pending invitations and then delivers new messages until `stop` is requested, which
    /// is checked before each sync and during the retry wait; when the client's HTTP calls share
    /// `stop` as their stop signal, a request in flight is cut short too. Returns no error when
    /// stopped (a call that fails once the stop is requested counts as stopped); fails
    /// with "whoami: ..." or "initial sync: ..." when start-up fails. Run it on its own thread.
    Result<void> run(const StopSignal& stop);

private:
    void log(std::string_view line) const;
    void acceptInvites(const std::vector<MatrixInvite>& invites, std::string_view what);
    void deliver(const MatrixSyncResponse& response);

    std::shared_ptr<const MatrixSyncClient> client_;
    std::string mxid_;
    bool watchAll_;
    mutable std::shared_mutex mu_;
    std::set<std::string> rooms_;
    std::set<std::string> allowedSenders_;
    MessageCallback onMessage_;
    LogFunction logf_;
    std::chrono::milliseconds retryDelay_ = kDefaultRetryDelay;
};

/// Creates a syncer for `client`. `mxid` is the account's own user id (empty: run asks the
/// homeserver); `watchAll` delivers every joined room instead of only the watched ones; a
/// non-empty `allowedSenders` accepts only those senders; `onMessage` runs on run's thread.
std::unique_ptr<MatrixSyncer> newMatrixSyncer(std::shared_ptr<const MatrixSyncClient> client,
                                              std::string mxid, bool watchAll,
                                              const std::vector<std::string>& allowedSenders,
                                              MessageCallback onMessage);

}  // namespace orvak::matrix
