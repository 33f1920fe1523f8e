#include "shell/relay_registration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "net/http_client.h"
#include "shell/env.h"

namespace orvak::shell {

std::string encodeRegistration(const AgentRegistration& registration) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["repo"] = registration.repo;
    if (registration.issue != 0) {
        body["issue"] = registration.issue;
    }
    if (!registration.branch.empty()) {
        body["branch"] = registration.branch;
    }
    body["url"] = registration.url;
    return json::write(body);
}

Result<void> relayCall(std::string_view method, const std::string& url, const std::string& repo,
                       std::int64_t issue, const std::string& branch, const std::string& wakeupURL,
                       std::chrono::milliseconds limit, const StopSignal* stop) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    if (const auto token = envValue(kRelayTokenVariable)) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    request.body = encodeRegistration(AgentRegistration{repo, issue, branch, wakeupURL});
    const auto response = net::HttpClient(limit, stop).send(request);
    if (!response) {
        return fail(response.error());
    }
    if (response->status >= 300) {
        return fail("relay returned HTTP {}: {}", response->status, response->body);
    }
    return ok();
}

Result<void> relayCallWithin(std::string_view method, const std::string& relayBase,
                             const AgentRegistration& registration, std::chrono::milliseconds limit,
                             const StopSignal* stop) {
    return relayCall(method, relayBase + "/register", registration.repo, registration.issue,
                     registration.branch, registration.url, limit, stop);
}

RelayRefresher::RelayRefresher(std::string relayBase, AgentRegistration registration, Report report,
                               std::chrono::milliseconds period)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      report_(std::move(report)),
      period_(period),
      thread_([this] { run(); }) {}

RelayRefresher::~RelayRefresher() {
    stop_.requestStop();
    thread_.join();
}

void RelayRefresher::run() const {
    while (!stop_.waitFor(period_)) {
        const auto refreshed =
            relayCallWithin("POST", relayBase_, registration_, kRelayRefreshLimit, &stop_);
        if (!refreshed && stop_.stopRequested()) {
            return;
        }
        report_(refreshed);
    }
}

}  // namespace orvak::shell
