#pragma once
// The wakeup listener's Matrix loop: the slot's own chat account, watching only chosen rooms,
// turning each accepted message into a notification.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "matrix/syncer.h"

namespace orvak::agent {

/// What the loop needs: where and as whom to sync, whom to accept, where messages and log lines go.
struct WakeupMatrixConfig {
    std::string homeserver;  ///< base URL
    std::string token;
    std::string mxid;  ///< empty: the loop asks the homeserver
    std::vector<std::string> allowedSenders;
    matrix::MessageCallback onMessage;
    std::function<void(std::string_view)> status;
};

/// Runs a MatrixSyncer (watching only its own rooms) on a thread of its own from construction;
/// "matrix sync exited: …" is reported through `status` when run fails. Cancelling also cuts short
/// the HTTP call in flight; destruction cancels the loop and waits for it.
class WakeupMatrixLoop {
public:
    explicit WakeupMatrixLoop(WakeupMatrixConfig config);
    ~WakeupMatrixLoop();
    WakeupMatrixLoop(const WakeupMatrixLoop&) = delete;
    WakeupMatrixLoop& operator=(const WakeupMatrixLoop&) = delete;

    /// Adds a room to the watched set; safe from any thread.
    void addRoom(const std::string& roomId);

    /// Asks the loop to stop at its next check; does not wait.
    void cancel();

private:
    std::function<void(std::string_view)> status_;
    StopSignal stop_;  // before the syncer, whose HTTP client refers to it
    std::unique_ptr<matrix::MatrixSyncer> syncer_;
    std::thread thread_;
};

}  // namespace orvak::agent
