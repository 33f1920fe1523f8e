/*
 * Builds a sync client and a syncer, runs them on one thread and ties the end of that thread to
 * the shared stop signal.
 */
#include "dispatcher/chat_loop.h"

#include <utility>

#include "base/log.h"
#include "matrix/sync_client.h"

namespace orvak::dispatcher {

ChatLoop::ChatLoop(const std::string& homeserver, std::string token,
                   const std::vector<std::string>& allowedSenders,
                   matrix::MessageCallback onMessage, StopSignal& stop)
    : stop_(stop) {
    auto client = std::make_shared<const matrix::MatrixSyncClient>(
        homeserver, std::move(token), net::HttpClient(matrix::kDefaultClientTimeout, &stop_));
    syncer_ =
        matrix::newMatrixSyncer(std::move(client), "", true, allowedSenders, std::move(onMessage));
    syncer_->setLog([](std::string_view line) { logLine(line); });
    // Started last, because the new thread uses syncer_ at once and needs its log callback already
    // set.
    thread_ = std::thread([this] {
        if (auto ran = syncer_->run(stop_); !ran) {
            logf("dispatcher: matrix sync exited: {}", ran.error().message());
        }
    });
}

ChatLoop::~ChatLoop() {
    // The request must come before the join, which would otherwise wait for a run that nobody has
    // told to end.
    stop_.requestStop();
    thread_.join();
}

}  // namespace orvak::dispatcher
