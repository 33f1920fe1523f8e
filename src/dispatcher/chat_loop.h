#pragma once
// The dispatcher's embedded Matrix loop: the dispatcher's own chat account, watching every room it
// has joined, handing each message to a callback.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "matrix/syncer.h"

namespace orvak::dispatcher {

/// Runs a MatrixSyncer on a thread of its own from construction: no fixed user id (the loop asks
/// the homeserver), every joined room watched, the allowed senders accepted, log lines to the
/// process logger. A failed run is logged as "dispatcher: matrix sync exited: ..."; the loop is not
/// restarted. `stop` also cancels the loop's HTTP calls, so that a held sync does not delay a
/// shutdown. Destruction requests `stop` and waits for the loop.
class ChatLoop {
public:
    /// `homeserver` is the base URL as configured (trailing "/" characters are dropped);
    /// `stop` may be requested by others (a shutdown) and must outlive the loop.
    /// A non-empty `allowedSenders` accepts chat requests from those user ids only (others are
    /// dropped with a log line).
    ChatLoop(const std::string& homeserver, std::string token,
             const std::vector<std::string>& allowedSenders, matrix::MessageCallback onMessage,
             StopSignal& stop);
    ~ChatLoop();
    ChatLoop(const ChatLoop&) = delete;
    ChatLoop& operator=(const ChatLoop&) = delete;

private:
    std::unique_ptr<matrix::MatrixSyncer> syncer_;
    StopSignal& stop_;
    std::thread thread_;
};

}  // namespace orvak::dispatcher
