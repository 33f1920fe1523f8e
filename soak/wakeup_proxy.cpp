/*
 * Stands between relay and dispatcher as a small HTTP server with two routes. Registrations travel
 * towards the relay and are changed and signed again; wakeups travel towards the dispatcher
 * unchanged, and the marker of each one answered 200 is recorded. The server runs on its own
 * thread, so the recorded state is read and written under mu_.
 */
#include "soak/wakeup_proxy.h"

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "trust/request_signature.h"

namespace orvak::soak {
namespace {

// A failed request becomes a 502, so the caller sees an error status. Status and body are passed
// back; the answer's headers are not.
net::ServerResponse relayed(const Result<net::HttpResponse>& answer) {
    if (!answer) return net::ServerResponse::text(502, answer.error().message());
    net::ServerResponse response;
    response.status = answer->status;
    response.body = answer->body;
    return response;
}

}  // namespace

// Takes the first match: "/claude soak-42" gives 42. Only digits match, so -1 cannot be a real
// marker; a number too large for stoll throws.
int64_t markerIn(const std::string& text) {
    static const std::regex marker("soak-([0-9]+)");
    std::smatch match;
    if (!std::regex_search(text, match, marker)) return -1;
    return std::stoll(match[1].str());
}

WakeupProxy::WakeupProxy(std::string relayURL, std::string dispatcherURL,
                         trust::WakeupKey dispatcherKey)
    : relayURL_(std::move(relayURL)),
      dispatcherURL_(std::move(dispatcherURL)),
      dispatcherKey_(dispatcherKey) {
    server_.route("/register", [this](const net::ServerRequest& request) {
        return forwardRegistration(request);
    });
    server_.route("/wakeup",
                  [this](const net::ServerRequest& request) { return forwardWakeup(request); });
    // Port 0 lets the system choose. Listening happens before the thread starts, so url() has its
    // port once the constructor returns.
    if (auto listening = server_.listen("127.0.0.1", 0); !listening) {
        throw std::runtime_error(listening.error().message());
    }
    thread_ = std::thread([this] { (void)server_.serve(); });
}

WakeupProxy::~WakeupProxy() {
    // Shutdown makes serve() return; without it the join would wait forever.
    server_.shutdown(std::chrono::seconds(5));
    thread_.join();
}

std::string WakeupProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port());
}

std::set<int64_t> WakeupProxy::answered() const {
    std::lock_guard lock(mu_);
    return answered_;
}

std::size_t WakeupProxy::repeats() const {
    std::lock_guard lock(mu_);
    return repeats_;
}

net::ServerResponse WakeupProxy::forwardRegistration(const net::ServerRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return net::ServerResponse::text(400, "not a registration");
    }
    // Makes the relay deliver to this proxy instead of to the dispatcher.
    body["url"] = url() + "/wakeup";
    net::HttpRequest forwarded{
        request.method,
        relayURL_ + "/register",
        {{"Content-Type", "application/json"}, {"Authorization", request.header("Authorization")}},
        body.dump(),
        {},
        {}};
    // Must come after the last change to the request: the signature the dispatcher made no longer
    // fits the new body.
    trust::signRequest(&dispatcherKey_, forwarded);
    return relayed(client_.send(forwarded));
}

net::ServerResponse WakeupProxy::forwardWakeup(const net::ServerRequest& request) {
    // The relay's signature covers the method, the request target (with the forge's delivery id
    // in its query) and the body, which stay the same here; the delivery id header goes on too,
    // so that a redelivery is recognised.
    const std::string target =
        request.query.empty() ? std::string("/wakeup") : "/wakeup?" + request.query;
    const auto answer =
        client_.post(dispatcherURL_ + target, request.body,
                     {{"Content-Type", "application/json"},
                      {"X-Orvak-Timestamp", request.header("X-Orvak-Timestamp")},
                      {"X-Orvak-Signature", request.header("X-Orvak-Signature")},
                      {"X-Forgejo-Delivery", request.header("X-Forgejo-Delivery")}});
    if (answer && answer->status == 200) {
        const int64_t marker = markerIn(request.body);
        if (marker >= 0) {
            std::lock_guard lock(mu_);
            // insert reports false for a marker already present, so three 200 answers for one
            // marker add 2 to repeats_.
            if (!answered_.insert(marker).second) ++repeats_;
        }
    }
    return relayed(answer);
}

}  // namespace orvak::soak
