#pragma once
// A dispatcher served over HTTP on 127.0.0.1 with fake slot listeners and a fake forge, and the
// helpers the dispatcher tests share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dispatcher/dispatcher.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_forge.h"
#include "support/fake_slot_listener.h"
#include "support/temp_dir.h"

namespace orvak::dispatcher::test {

inline constexpr const char* kSelfUrl = "http://127.0.0.1:18081";
inline constexpr const char* kDefaultToken = "dispatcher-token";
inline constexpr const char* kTestRepo = "dorvel/orvak";

/// The names of the first two slots of a harness.
inline const std::string kSlot1 = "orvak-slot-1";
inline const std::string kSlot2 = "orvak-slot-2";

/// How a Harness is set up.
struct HarnessOptions {
    /// Slot name to forge token, for slots that have their own.
    std::map<std::string, std::string> slotTokens;
    std::string matrixBotToken;
    /// Persist to a state file in the harness's temporary directory.
    bool persist = true;
    /// Time limit of slot calls (short where a slow slot is simulated).
    std::chrono::milliseconds slotTimeout{3000};
    /// Construct without starting the HTTP server (for load tests that must run first).
    bool serve = true;
    /// Who may trigger agents from the forge (everybody when not given).
    std::shared_ptr<const CollaboratorCheck> collaborators;
    /// The shutdown signal cancelling the dispatcher's calls (none when not given).
    const StopSignal* stop = nullptr;
    /// The keys it signs and verifies requests with (none: unsigned, as by default).
    trust::ServiceKeys wakeupKeys;
    /// The dispatcher's wall clock (the real one when not given).
    std::function<Time()> clock;
    /// The liveness limits (DispatcherOptions).
    std::chrono::nanoseconds slotLostAfter = std::chrono::minutes{10};
    std::chrono::nanoseconds maxBusy{0};
    /// Where chat requesters are told of a lost slot (nowhere when not given).
    std::shared_ptr<const RoomMessenger> rooms;
    /// Writes the state file and the handoff file (the real writer when not given).
    StateWriter stateWriter;
    /// The queue's bounds (DispatcherOptions).
    std::size_t maxQueue = kDefaultMaxQueue;
    std::size_t maxQueueBytes = kDefaultMaxQueueBytes;
    /// Keep hidden text in events (DispatcherOptions).
    bool keepHiddenText = false;
};

/// Options of a harness whose server the test starts itself (startServer), once the routes it
/// adds exist.
inline HarnessOptions notServed() {
    HarnessOptions options;
    options.serve = false;
    return options;
}

/// The dispatcher under test with its fakes. Every log line of the process logger is captured.
class Harness {
public:
    explicit Harness(const std::vector<std::string>& slotNames, HarnessOptions options = {});
    ~Harness();

    /// The listener of the named slot.
    testing::FakeSlotListener& listener(const std::string& name);
    /// The state file path ("" without persistence).
    const std::string& statePath() const { return statePath_; }

    /// (Re)creates the dispatcher with the same configuration; a running HTTP server is restarted
    /// for it (on a new port).
    void rebuild();
    /// Starts serving the dispatcher's routes, and those `moreRoutes` adds (the status page,
    /// /metrics), also after a rebuild.
    void startServer(std::function<void(net::HttpServer&)> moreRoutes = {});
    /// Stops serving; a test whose extra routes belong to objects it owns calls it before they go.
    void stopServer();

    /// The dispatcher's base URL, "http://127.0.0.1:PORT" (once serving).
    std::string baseUrl() const;
    /// The port it is served on (once serving).
    uint16_t port() const { return server_->port(); }

    /// A request to the dispatcher.
    net::HttpResponse request(const std::string& method, const std::string& path,
                              const std::string& body = {}) const;
    /// POSTs `body` to `target` ("/wakeup", maybe with a query) as the relay passes a webhook on,
    /// with the forge's delivery id `deliveryId` in its header.
    net::HttpResponse deliver(const std::string& target, const std::string& body,
                              const std::string& deliveryId) const;
    net::HttpResponse post(const std::string& path, const std::string& body) const {
        return request("POST", path, body);
    }
    net::HttpResponse get(const std::string& path) const { return request("GET", path); }

    /// POSTs an issue_comment event to /wakeup and expects 200.
    void comment(int64_t issue, const std::string& text, const std::string& repo = kTestRepo);
    /// POSTs a matrix_message event to /wakeup and expects 200.
    void chat(const std::string& room, const std::string& user, const std::string& text);
    /// POSTs /slot/free and expects 200.
    void freeSlot(const std::string& name);

    /// The slot table as the dispatcher holds it.
    std::map<std::string, SlotState> slots() const { return dispatcher->slotsSnapshot(); }
    /// The queue as the dispatcher holds it.
    std::vector<QueuedWork> queue() const { return dispatcher->queueSnapshot(); }

    /// Captured log lines without their time prefix.
    std::vector<std::string> logs() const;
    /// Whether a captured line (without prefix) equals `line`.
    bool logged(const std::string& line) const;
    /// Whether a captured line (without prefix) starts with `prefix`.
    bool loggedPrefix(const std::string& prefix) const;

    testing::TempDir dir;
    testing::FakeForge forge;
    std::vector<std::unique_ptr<testing::FakeSlotListener>> listeners;
    std::unique_ptr<Dispatcher> dispatcher;

private:
    net::HttpResponse send(const std::string& method, const std::string& path,
                           const std::string& body, net::HttpHeaders headers) const;

    HarnessOptions options_;
    std::function<void(net::HttpServer&)> moreRoutes_;
    std::string statePath_;
    LogCapture capture_;
    net::HttpClient http_{std::chrono::seconds{30}};
    std::unique_ptr<net::HttpServer> server_;
    std::thread serving_;
};

/// Polls `condition` every 10 ms until it holds or `limit` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds{10});

/// A dispatch message without its request_id, which must be 32 hexadecimal digits (an empty
/// string when it is missing or malformed).
std::string withoutRequestId(const std::string& message);

/// An issue_comment event's JSON text.
std::string commentEvent(int64_t issue, const std::string& text,
                         const std::string& repo = kTestRepo);

}  // namespace orvak::dispatcher::test
