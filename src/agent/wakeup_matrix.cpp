/*
 * Gives the syncer's HTTP client a pointer to stop_, then runs the syncer on thread_ with the same
 * signal, so one stop request reaches both.
 */
#include "agent/wakeup_matrix.h"

#include <utility>

#include <fmt/format.h>

#include "matrix/sync_client.h"

namespace orvak::agent {

WakeupMatrixLoop::WakeupMatrixLoop(WakeupMatrixConfig config) : status_(std::move(config.status)) {
    auto client = std::make_shared<const matrix::MatrixSyncClient>(
        std::move(config.homeserver), std::move(config.token),
        net::HttpClient(matrix::kDefaultClientTimeout, &stop_));
    syncer_ = matrix::newMatrixSyncer(std::move(client), std::move(config.mxid), false,
                                      config.allowedSenders, std::move(config.onMessage));
    // Installed before the thread starts, so run never begins without it.
    syncer_->setLog([this](std::string_view line) { status_(line); });
    thread_ = std::thread([this] {
        if (auto ran = syncer_->run(stop_); !ran) {
            status_(fmt::format("matrix sync exited: {}", ran.error().message()));
        }
    });
}

WakeupMatrixLoop::~WakeupMatrixLoop() {
    // Has to precede join, which would otherwise wait for a run nobody asked to end.
    stop_.requestStop();
    thread_.join();
}

void WakeupMatrixLoop::addRoom(const std::string& roomId) { syncer_->addRoom(roomId); }

void WakeupMatrixLoop::cancel() { stop_.requestStop(); }

}  // namespace orvak::agent
