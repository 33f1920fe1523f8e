#pragma once
// A recording hop between the relay and the dispatcher: the dispatcher registers through it (the
// registered URL is replaced by the hop's own, and the registration signed again with the
// dispatcher key), and every delivery passes through it, so that the soak knows exactly which
// requests the dispatcher answered 200.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "trust/wakeup_key.h"

namespace orvak::soak {

/// The number in the "soak-N" marker of a text, or -1.
int64_t markerIn(const std::string& text);

/// The hop, on 127.0.0.1. Thread-safe.
class WakeupProxy {
public:
    /// `dispatcherKey` signs the registrations it forwards, as the dispatcher signed them.
    WakeupProxy(std::string relayURL, std::string dispatcherURL, trust::WakeupKey dispatcherKey);
    ~WakeupProxy();
    WakeupProxy(const WakeupProxy&) = delete;
    WakeupProxy& operator=(const WakeupProxy&) = delete;

    /// Its base URL: the dispatcher's --relay.
    std::string url() const;
    /// The markers of the deliveries the dispatcher answered 200.
    std::set<int64_t> answered() const;
    /// Deliveries answered 200 whose marker had been answered before.
    std::size_t repeats() const;

private:
    net::ServerResponse forwardRegistration(const net::ServerRequest& request);
    net::ServerResponse forwardWakeup(const net::ServerRequest& request);

    const std::string relayURL_;
    const std::string dispatcherURL_;
    const trust::WakeupKey dispatcherKey_;
    const net::HttpClient client_{std::chrono::seconds(10)};
    net::HttpServer server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::set<int64_t> answered_;
    std::size_t repeats_ = 0;
};

}  // namespace orvak::soak
