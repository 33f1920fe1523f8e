#include "agent/wakeup_registration.h"

#include <utility>

#include <fmt/format.h>

#include "net/http_client.h"

namespace orvak::agent {

Result<void> relayCallWithin(std::string_view method, const std::string& relayBase,
                             const agentRegistration& registration, std::chrono::milliseconds limit) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = relayBase + "/register";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = encodeRegistration(registration);
    const auto response = net::HttpClient(limit).send(request);
    if (!response) {
        return fail(response.error());
    }
    if (response->status >= 300) {
        return fail("relay returned HTTP {}: {}", response->status, response->body);
    }
    return ok();
}

RelayRefresher::RelayRefresher(std::string relayBase, agentRegistration registration,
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
        const auto refreshed = relayCallWithin("POST", relayBase_, registration_, kRefreshLimit);
        if (refreshed) {
            status_("relay registration refreshed");
        } else {
            status_(fmt::format("warning: relay re-register failed: {}", refreshed.error().message()));
        }
    }
}

}  // namespace orvak::agent
