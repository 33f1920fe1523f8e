/*
 * Runs a real dispatcher behind an HTTP server on a loopback port and plays everybody around it:
 * the relay, the slots and the forge. Test helpers build an event or report, and send() signs it
 * when keys are configured and passes it over HTTP, so a request takes the same route as in
 * service. The dispatcher in turn calls the fake listeners and the fake forge, whose records the
 * tests read. The server thread runs handlers that use the dispatcher, so the server is stopped
 * before the dispatcher is replaced or destroyed. Options, extra routes and the state path outlive
 * a rebuild, which is how tests simulate a restart.
 */
#include "harness.h"

#include "trust/request_signature.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dispatcher/delivery_ledger.h"

namespace orvak::dispatcher::test {

namespace {

// Log lines start with "YYYY/MM/DD HH:MM:SS ".
constexpr std::size_t kLogPrefixLength = 20;

}  // namespace

// The listeners and the state path must exist before rebuild(), which reads the listener URLs and
// hands over the path. Without persistence the path stays empty.
Harness::Harness(const std::vector<std::string>& slotNames, HarnessOptions options)
    : options_(std::move(options)) {
    for (const std::string& name : slotNames) {
        listeners.push_back(std::make_unique<testing::FakeSlotListener>(name));
    }
    if (options_.persist) statePath_ = dir.file("state.json");
    rebuild();
    if (options_.serve) startServer();
}

// The server goes first so that no handler can start new work while the background work is being
// stopped. It also joins the serving thread, since destroying a joinable std::thread ends the
// process.
Harness::~Harness() {
    stopServer();
    if (dispatcher) dispatcher->stopBackground();
}

// Does nothing when no server is running, so the destructor, rebuild() and a test may each call
// it. The server object is released only after the join, because the thread is still inside its
// serve() until then.
void Harness::stopServer() {
    if (!server_) return;
    server_->close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
}

// Gives a new dispatcher with the same configuration and state path but does not load the state: a
// test that simulates a restart calls load() itself.
void Harness::rebuild() {
    // The routes of a running server belong to the dispatcher being replaced: it serves the new
    // one, on a new port.
    const bool serving = server_ != nullptr;
    stopServer();
    if (dispatcher) dispatcher->stopBackground();
    std::vector<SlotConfig> configs;
    for (const auto& listener : listeners) {
        // The token stays empty for a slot that has no entry in slotTokens.
        SlotConfig config{.Name = listener->name(), .URL = listener->url(), .Token = ""};
        if (auto token = options_.slotTokens.find(config.Name);
            token != options_.slotTokens.end()) {
            config.Token = token->second;
        }
        configs.push_back(config);
    }
    auto commenter = std::make_shared<HttpCommenter>(
        forge.url(), kDefaultToken, std::make_shared<net::HttpClient>(std::chrono::seconds{10}));
    // The options are copied out of options_, not moved, so that the next rebuild gets the same
    // ones.
    dispatcher = newDispatcher(kTestRepo, kSelfUrl, "http://127.0.0.1:1", options_.matrixBotToken,
                               configs, commenter, statePath_,
                               DispatcherOptions{.slotTimeout = options_.slotTimeout,
                                                 .stop = options_.stop,
                                                 .collaborators = options_.collaborators,
                                                 .wakeupKeys = options_.wakeupKeys,
                                                 .clock = options_.clock,
                                                 .slotLostAfter = options_.slotLostAfter,
                                                 .maxBusy = options_.maxBusy,
                                                 .rooms = options_.rooms,
                                                 .stateWriter = options_.stateWriter,
                                                 .maxQueue = options_.maxQueue,
                                                 .maxQueueBytes = options_.maxQueueBytes,
                                                 .keepHiddenText = options_.keepHiddenText});
    // startServer() takes its argument by value, so it works on a copy of moreRoutes_ and can move
    // that back into the same member.
    if (serving) startServer(moreRoutes_);
}

void Harness::startServer(std::function<void(net::HttpServer&)> moreRoutes) {
    moreRoutes_ = std::move(moreRoutes);
    server_ = std::make_unique<net::HttpServer>();
    dispatcher->router(*server_);
    if (moreRoutes_) moreRoutes_(*server_);
    // Port 0 lets the system pick a free port. Listening happens here and not on the thread, so
    // once startServer() returns, port() is known and a client can connect even if serve() has not
    // begun.
    auto listening = server_->listen("127.0.0.1", 0);
    if (!listening) throw std::runtime_error(listening.error().message());
    serving_ = std::thread([this] { (void)server_->serve(); });
}

testing::FakeSlotListener& Harness::listener(const std::string& name) {
    for (auto& listener : listeners) {
        if (listener->name() == name) return *listener;
    }
    throw std::runtime_error("no listener " + name);
}

std::string Harness::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(server_->port());
}

net::HttpResponse Harness::request(const std::string& method, const std::string& path,
                                   const std::string& body) const {
    return send(method, path, body, {});
}

net::HttpResponse Harness::deliver(const std::string& target, const std::string& body,
                                   const std::string& deliveryId) const {
    return send("POST", target, body, {{std::string(kDeliveryHeader), deliveryId}});
}

// All requests of the harness pass through here. A transport failure throws, while an HTTP error
// status is returned for the test to judge.
net::HttpResponse Harness::send(const std::string& method, const std::string& path,
                                const std::string& body, net::HttpHeaders headers) const {
    net::HttpRequest request;
    request.method = method;
    request.url = baseUrl() + path;
    request.body = body;
    request.headers = std::move(headers);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    // The harness speaks for the relay (with the dispatcher key) and for the slots (a report
    // with the key of the slot it names): it signs when the dispatcher checks.
    if (options_.wakeupKeys.verifying && options_.wakeupKeys.ring) {
        const auto& ring = *options_.wakeupKeys.ring;
        // Parsing without exceptions gives a discarded value for an empty or malformed body;
        // is_object() is then false and the request is signed with the dispatcher key.
        const auto named = nlohmann::json::parse(body, nullptr, false);
        const bool report = path.starts_with("/slot/") && named.is_object() &&
                            named.contains("slot") && named["slot"].is_string();
        const auto key =
            report ? ring.slotKey(named["slot"].get<std::string>()) : ring.dispatcherKey();
        // Signing comes last, once method, URL, body and headers are complete.
        trust::signRequest(&key.value(), request);
    }
    auto response = http_.send(request);
    if (!response) throw std::runtime_error(response.error().message());
    return *response;
}

void Harness::comment(int64_t issue, const std::string& text, const std::string& repo) {
    auto response = post("/wakeup", commentEvent(issue, text, repo));
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but carries
    // on after the call.
    ASSERT_EQ(response.status, 200) << response.body;
}

void Harness::chat(const std::string& room, const std::string& user, const std::string& text) {
    WakeupEvent event{.Event = "matrix_message",
                      .Repo = "",
                      .Issue = 0,
                      .Title = "Matrix message from " + user,
                      .User = user,
                      .Comment = text,
                      .Branch = "",
                      .Status = "",
                      .MatrixRoomID = room,
                      .MatrixSource = true};
    auto response = post("/wakeup", json::write(toJson(event)));
    ASSERT_EQ(response.status, 200) << response.body;
}

void Harness::freeSlot(const std::string& name) {
    nlohmann::json body = {{"slot", name}};
    auto response = post("/slot/free", body.dump());
    ASSERT_EQ(response.status, 200) << response.body;
}

// The prefix "2026/12/16 09:00:00 " has 10 + 1 + 8 + 1 = 20 characters. A shorter line is kept
// whole, as substr() would throw for a start beyond its end.
std::vector<std::string> Harness::logs() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.lines()) {
        out.push_back(line.size() >= kLogPrefixLength ? line.substr(kLogPrefixLength) : line);
    }
    return out;
}

bool Harness::logged(const std::string& line) const {
    for (const std::string& l : logs()) {
        if (l == line) return true;
    }
    return false;
}

bool Harness::loggedPrefix(const std::string& prefix) const {
    for (const std::string& l : logs()) {
        // rfind() with position 0 can match only at the start of the line, so it does not search
        // the rest.
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The condition is tried at least once, even with a limit of zero, and once more after the
// deadline, so a change that comes at the last moment still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

std::string withoutRequestId(const std::string& message) {
    // The pattern includes the comma after the id, so cutting it out leaves valid JSON:
    // "issue":7,"request_id":"...","title" becomes "issue":7,"title". An id in last place, with no
    // comma after it, would not match.
    static const std::regex id(R"("request_id":"[0-9a-f]{32}",)");
    std::smatch found;
    if (!std::regex_search(message, found, id)) return {};
    return std::string(found.prefix()) + std::string(found.suffix());
}

std::string commentEvent(int64_t issue, const std::string& text, const std::string& repo) {
    WakeupEvent event;
    event.Event = "issue_comment";
    event.Repo = repo;
    event.Issue = issue;
    event.Title = "Issue " + std::to_string(issue);
    event.User = "dev1";
    event.Comment = text;
    return json::write(toJson(event));
}

}  // namespace orvak::dispatcher::test
