#include "agent/wakeup_registration.h"

#include <utility>

#include <fmt/format.h>

#include "shell/relay_registration.h"

namespace orvak::agent {

Result<void> relayCallWithin(std::string_view method, const std::string& relayBase,
                             const AgentRegistration& registration, std::chrono::milliseconds limit,
                             const StopSignal* stop) {
    return shell::relayCall(method, relayBase + "/register", registration.repo, registration.issue,
                            registration.branch, registration.url, limit, stop);
}

RelayRefresher::RelayRefresher(std::string relayBase, AgentRegistration registration,
                               std::function<void(std::string_view)> status,
                               std::chrono::milliseconds period)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      status_(std::move(status)),
      period_(period),
      thread_([this] { run(); }) {}

RelayRefresher::~RelayRefresher() {
    stop_.requestStop();
    thread_.join();
}

void RelayRefresher::run() {
    while (!stop_.waitFor(period_)) {
        const auto refreshed =
            relayCallWithin("POST", relayBase_, registration_, kRefreshLimit, &stop_);
        if (!refreshed && stop_.stopRequested()) {
            return;
        }
        if (refreshed) {
            status_("relay registration refreshed");
        } else {
            status_(
                fmt::format("warning: relay re-register failed: {}", refreshed.error().message()));
        }
    }
}

}  // namespace orvak::agent
