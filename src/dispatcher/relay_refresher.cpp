#include "dispatcher/relay_refresher.h"

#include <utility>

#include "base/log.h"

namespace orvak::dispatcher {

relayRefresher::relayRefresher(std::string relayBase, shell::agentRegistration registration,
                               std::chrono::milliseconds period)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      period_(period),
      thread_([this] { run(); }) {}

relayRefresher::~relayRefresher() {
    stop_.requestStop();
    thread_.join();
}

void relayRefresher::run() const {
    while (!stop_.waitFor(period_)) {
        const auto refreshed =
            shell::relayCall("POST", relayBase_ + "/register", registration_.repo, registration_.issue,
                             registration_.branch, registration_.url, relayRefreshLimit);
        if (refreshed) {
            logf("dispatcher: relay registration refreshed relay={} url={}", relayBase_,
                 registration_.url);
        } else {
            logf("dispatcher: relay re-register failed: {}", refreshed.error().message());
        }
    }
}

}  // namespace orvak::dispatcher
