/*
 * Sends a listener's registration to the relay, once or at intervals. relayCallWithin completes
 * the URL and hands over to relayCall, which encodes the record, attaches token and signer and
 * returns the trimmed answer. RelayRefresher repeats that call on its own thread; stop_ is what
 * its destructor uses to end both the wait between calls and a call in flight.
 */
#include "shell/relay_registration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/rest_client.h"
#include "shell/env.h"

namespace orvak::shell {

std::string encodeRegistration(const AgentRegistration& registration) {
    // ordered_json writes keys in the order they are inserted; plain nlohmann::json would sort
    // them by name.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["repo"] = registration.repo;
    if (registration.issue != 0) {
        body["issue"] = registration.issue;
    }
    if (!registration.branch.empty()) {
        body["branch"] = registration.branch;
    }
    body["url"] = registration.url;
    if (!registration.slot.empty()) {
        body["slot"] = registration.slot;
    }
    return json::write(body);
}

namespace {

std::string relayRefusal(std::string_view, std::string_view, const net::RestAnswer& answer) {
    return fmt::format("relay returned HTTP {}: {}", answer.status,
                       serverBodyForMessage(answer.body));
}

}  // namespace

Result<std::string> relayCall(std::string_view method, const std::string& url,
                              const AgentRegistration& registration, const RegistrationSigner& sign,
                              std::chrono::milliseconds limit, const StopSignal* stop) {
    net::RestOptions options;
    options.refusal = relayRefusal;
    options.computedHeaders = sign;
    // Looked up for each call, so a refresh uses the token that is in the environment at that
    // time.
    const auto token = envValue(kRelayTokenVariable);
    const net::RestClient relay(url, token ? net::RestAuth::bearer(*token) : net::RestAuth::none(),
                                std::move(options), net::HttpClient(limit, stop));
    net::RestCall call;
    call.method = std::string(method);
    call.json = encodeRegistration(registration);
    call.limit = limit;
    const auto answer = relay.call(call);
    if (!answer) {
        return fail(answer.error());
    }
    return trimSpace(answer->body);
}

Result<std::string> relayCallWithin(std::string_view method, const std::string& relayBase,
                                    const AgentRegistration& registration,
                                    const RegistrationSigner& sign, std::chrono::milliseconds limit,
                                    const StopSignal* stop) {
    // Joined as plain text, so a base ending in '/' would give "//register".
    return relayCall(method, relayBase + "/register", registration, sign, limit, stop);
}

RelayRefresher::RelayRefresher(std::string relayBase, AgentRegistration registration,
                               RegistrationSigner sign, Report report,
                               std::chrono::milliseconds period)
    : relayBase_(std::move(relayBase)),
      registration_(std::move(registration)),
      sign_(std::move(sign)),
      report_(std::move(report)),
      period_(period),
      thread_([this] { run(); }) {}

RelayRefresher::~RelayRefresher() {
    // The stop must be requested before the join, which would otherwise wait for a loop that goes
    // on. A report already running is waited for too, so it must not block for long or destroy
    // this object.
    stop_.requestStop();
    thread_.join();
}

void RelayRefresher::run() const {
    while (!stop_.waitFor(period_)) {
        const auto refreshed =
            relayCallWithin("POST", relayBase_, registration_, sign_, kRelayRefreshLimit, &stop_);
        // A failure after a stop request is taken for the cancelled call and not reported. A call
        // that succeeded in the meantime still is, and the next waitFor then ends the loop.
        if (!refreshed && stop_.stopRequested()) {
            return;
        }
        report_(refreshed);
    }
}

}  // namespace orvak::shell
