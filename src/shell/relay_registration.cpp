#include "shell/relay_registration.h"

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

}  // namespace orvak::shell
