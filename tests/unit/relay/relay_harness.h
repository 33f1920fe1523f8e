#pragma once
// Shared pieces of the relay's tests: a clock the test moves, the Forgejo webhook samples, and a
// relay service served over real HTTP on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_server.h"
#include "relay/clock.h"
#include "relay/service.h"
#include "relay/signature.h"
#include "relay/store.h"
#include "support/temp_dir.h"

namespace orvak::relay::test {

/// A wall clock that stands still until the test advances it. Thread-safe.
class FakeClock {
public:
    FakeClock() : now_(std::chrono::system_clock::now().time_since_epoch().count()) {}

    Clock clock() {
        return [this] { return TimePoint(TimePoint::duration(now_.load())); };
    }
    void advance(std::chrono::seconds by) {
        now_ += std::chrono::duration_cast<TimePoint::duration>(by).count();
    }

private:
    std::atomic<TimePoint::duration::rep> now_;
};

/// One sample delivery: its X-Forgejo-Event and X-Forgejo-Delivery headers and its body, laid out
/// as the forge lays it out.
struct Sample {
    std::string event;
    std::string delivery;
    std::string body;
};

/// Reads a recorded Forgejo webhook (tests/fixtures) by file name (without ".json").
inline Sample loadSample(const std::string& name) {
    const std::string path =
        std::string(ORVAK_FIXTURES_DIR) + "/forgejo-webhooks/" + name + ".json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::ordered_json::parse(text.str());
    return Sample{doc.at("headers").at("X-Forgejo-Event").get<std::string>(),
                  doc.at("headers").at("X-Forgejo-Delivery").get<std::string>(),
                  doc.at("body").dump(2)};
}

/// The headers the forge sends with `sample`, signed with `secret` (unsigned when it is empty).
inline net::HttpHeaders forgeHeaders(const Sample& sample, const std::string& secret) {
    return {
        {"Content-Type", "application/json"},
        {"X-Forgejo-Event", sample.event},
        {"X-Forgejo-Delivery", sample.delivery},
        {"X-Forgejo-Signature", secret.empty() ? std::string() : signBody(secret, sample.body)}};
}

/// The registration token of the test services.
inline constexpr const char* kRegisterToken = "register-token";

/// Options for a service keeping its state in `dir`, with fast retries and a registration token.
inline ServiceOptions serviceOptions(const orvak::testing::TempDir& dir, std::string secret) {
    ServiceOptions options;
    options.secret = std::move(secret);
    options.registerToken = kRegisterToken;
    options.stateFile = dir.file("state/relay-state.json");
    options.fanout.backoff = {std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
    options.fanout.attemptTimeout = std::chrono::seconds(5);
    return options;
}

/// A store as relays of schema version 1 wrote it (a row per delivery), holding registration
/// `dorvel/orvak` → http://127.0.0.1:1/wakeup and three webhooks: "d-1" (lane "o/r#1", body
/// "one", received at 10 s) still due to http://b/w, "d-2" ("o/r#2", "two", 20 s) still due to
/// `{target}` and http://c/w, and "d-3" delivered everywhere.
inline std::string version1Store(const std::string& target) {
    return R"sql(
CREATE TABLE registrations(
  id INTEGER PRIMARY KEY,
  repo TEXT NOT NULL,
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  url TEXT NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE(repo, issue, branch, url));
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  webhook TEXT NOT NULL,
  lane TEXT NOT NULL,
  body BLOB NOT NULL,
  received_ms INTEGER NOT NULL);
CREATE TABLE deliveries(
  id INTEGER PRIMARY KEY,
  event INTEGER NOT NULL REFERENCES events(id),
  target TEXT NOT NULL);
INSERT INTO registrations VALUES(1, 'dorvel/orvak', 0, '', 'http://127.0.0.1:1/wakeup', 100);
INSERT INTO events VALUES(1, 'd-1', 'o/r#1', 'one', 10000);
INSERT INTO events VALUES(2, 'd-2', 'o/r#2', 'two', 20000);
INSERT INTO events VALUES(3, 'd-3', 'o/r#3', 'three', 30000);
INSERT INTO deliveries VALUES(2, 1, 'http://b/w');
INSERT INTO deliveries VALUES(4, 2, ')sql" +
           target + R"sql(');
INSERT INTO deliveries VALUES(5, 2, 'http://c/w');
PRAGMA user_version = 1;
)sql";
}

/// Options for a store in `dir`.
inline StoreOptions storeOptions(const orvak::testing::TempDir& dir) {
    StoreOptions options;
    options.path = dir.file("state/relay-state.db");
    options.legacyStateFile = dir.file("state/relay-state.json");
    return options;
}

/// Opens a store; a failure throws.
inline std::unique_ptr<Store> openStore(const StoreOptions& options) {
    auto store = Store::open(options);
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
}

/// A relay service serving on a free port of 127.0.0.1 until destroyed.
class ServedRelay {
public:
    explicit ServedRelay(ServiceOptions options) {
        auto service = Service::open(std::move(options));
        if (!service) throw std::runtime_error(service.error().message());
        service_ = std::move(*service);
        service_->installRoutes(server_);
        if (auto listening = server_.listen("127.0.0.1", 0); !listening) {
            throw std::runtime_error(listening.error().message());
        }
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~ServedRelay() {
        server_.shutdown(std::chrono::seconds(5));
        thread_.join();
        service_->shutdown(std::chrono::seconds(5));
    }
    ServedRelay(const ServedRelay&) = delete;
    ServedRelay& operator=(const ServedRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    Service& service() { return *service_; }

    /// Sends a request to the relay; a transport error fails the test.
    net::HttpResponse send(const std::string& method, const std::string& path, std::string body,
                           net::HttpHeaders headers = {}) const {
        net::HttpRequest request{method, url() + path, std::move(headers), std::move(body), {}, {}};
        auto response = client_.send(request);
        if (!response) throw std::runtime_error(response.error().message());
        return *response;
    }

    /// POSTs a sample as the forge would, signed with `secret`.
    net::HttpResponse deliver(const Sample& sample, const std::string& secret) const {
        return send("POST", "/forgejo", sample.body, forgeHeaders(sample, secret));
    }

    /// Registers `body` with POST /register (with the test token) and expects success.
    void registerListener(const std::string& body) const {
        const auto response = send("POST", "/register", body,
                                   {{"Content-Type", "application/json"},
                                    {"Authorization", std::string("Bearer ") + kRegisterToken}});
        ASSERT_EQ(response.status, 200) << response.body;
    }

    /// The /stats document.
    nlohmann::json stats() const { return nlohmann::json::parse(send("GET", "/stats", "").body); }

private:
    std::unique_ptr<Service> service_;
    net::HttpServer server_;
    net::HttpClient client_{std::chrono::seconds(20)};
    std::thread thread_;
};

/// Polls `condition` every 10 ms for at most `limit`; whether it came true.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvak::relay::test
