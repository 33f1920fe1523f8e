#include "dispatcher/relay_refresher.h"

#include <utility>

#include "base/log.h"

namespace orvak::dispatcher {

RelayRefresher::RelayRefresher(std::string relayBase, shell::AgentRegistration registration,
                               std::chrono::milliseconds period)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      period_(period),
      thread_([this] { run(); }) {}

RelayRefresher::~RelayRefresher() {
    stop_.requestStop();
    thread_.join();
}

void RelayRefresher::run() const {
    while (!stop_.waitFor(period_)) {
        const auto refreshed = shell::relayCall(
            "POST", relayBase_ + "/register", registration_.repo, registration_.issue,
            registration_.branch, registration_.url, relayRefreshLimit, &stop_);
        if (!refreshed && stop_.stopRequested()) {
            return;
        }
        if (refreshed) {
            logf("dispatcher: relay registration refreshed relay={} url={}", relayBase_,
                 registration_.url);
        } else {
            logf("dispatcher: relay re-register failed: {}", refreshed.error().message());
        }
    }
}

}  // namespace orvak::dispatcher
