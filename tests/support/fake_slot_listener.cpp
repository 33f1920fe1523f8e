/*
 * Wraps a fake HTTP server whose answers can be changed while it runs. Each setter stores its
 * answer under the mutex and then registers the whole set of routes again, which relies on a later
 * registration taking over from an earlier one for the same path. The reading methods filter the
 * server's request record, or the copy saved by goDown once the server is gone.
 */
#include "support/fake_slot_listener.h"

#include <algorithm>
#include <thread>

namespace orvak::testing {

namespace {

// An empty name leaves the "slot" key out altogether instead of sending it empty; "a" gives
// {"slot":"a","status":"ok"}.
std::string identityBody(const std::string& name) {
    if (name.empty()) return R"({"status":"ok"})";
    nlohmann::json body = {{"slot", name}, {"status", "ok"}};
    return body.dump();
}

}  // namespace

// The first health answer is built from name_, since the parameter has been moved from by then;
// name_ is declared first and so is initialised first.
FakeSlotListener::FakeSlotListener(std::string name)
    : name_(std::move(name)),
      server_(std::make_unique<FakeHttpServer>()),
      health_(FakeResponse::json(200, identityBody(name_))),
      wakeup_(FakeResponse{200, "", "", {}}) {
    url_ = server_->url();
    std::lock_guard lock(mu_);
    installRoutesLocked();
}

FakeSlotListener::~FakeSlotListener() = default;

// The caller must hold mu_. After goDown there is no server, so setters still store their values
// but register nothing.
void FakeSlotListener::installRoutesLocked() {
    if (!server_) return;
    server_->on("GET", "/healthz", health_, delay_);
    // The longer delay wins and the two are not added: 200 ms for all and 50 ms for /wakeup gives
    // 200 ms.
    server_->on("POST", "/wakeup", wakeup_, std::max(delay_, wakeupDelay_));
    if (held_) server_->on("POST", "/held", *held_);
    if (heldFromRecords_) {
        // This runs later, per request, and takes mu_ itself through wakeups(); the mutex is not
        // recursive, so it must not run with mu_ held.
        server_->on("POST", "/held", [this](const RecordedRequest& request) {
            const nlohmann::json asked = nlohmann::json::parse(request.body, nullptr, false);
            const std::string id = asked.is_object() ? asked.value("request_id", "") : "";
            bool held = false;
            for (const nlohmann::json& message : wakeups()) {
                // A message without an id reads as "", so the check for an empty id keeps a
                // question without one from matching it.
                if (message.is_object() && !id.empty() && message.value("request_id", "") == id) {
                    held = true;
                }
            }
            return FakeResponse::json(200, held ? R"({"held":true})" : R"({"held":false})");
        });
    }
    // Redirects go in last, and for any method, so that they override the answers registered
    // above.
    for (const auto& [path, answer] : redirects_) server_->on("*", path, answer);
}

void FakeSlotListener::redirect(const std::string& path, std::string location, int status) {
    std::lock_guard lock(mu_);
    redirects_[path] = FakeResponse{status, "", "", {{"Location", std::move(location)}}};
    installRoutesLocked();
}

void FakeSlotListener::answerHeldFromRecords() {
    std::lock_guard lock(mu_);
    heldFromRecords_ = true;
    installRoutesLocked();
}

void FakeSlotListener::setWakeupDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    wakeupDelay_ = delay;
    installRoutesLocked();
}

void FakeSlotListener::setHeldAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    held_ = FakeResponse::json(status, std::move(body));
    installRoutesLocked();
}

// Only the health answer changes; name() and slotFlag() keep the original name. The setters for
// health status and body write the same field, so the latest call counts.
void FakeSlotListener::reportName(std::string reported) {
    std::lock_guard lock(mu_);
    health_ = FakeResponse::json(200, identityBody(reported));
    installRoutesLocked();
}

void FakeSlotListener::setHealthStatus(int status) {
    std::lock_guard lock(mu_);
    health_ = FakeResponse::text(status, "unavailable\n");
    installRoutesLocked();
}

void FakeSlotListener::setHealthBody(std::string body) {
    std::lock_guard lock(mu_);
    health_ = FakeResponse::json(200, std::move(body));
    installRoutesLocked();
}

void FakeSlotListener::setWakeupAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    wakeup_ = FakeResponse::text(status, std::move(body));
    installRoutesLocked();
}

void FakeSlotListener::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
    installRoutesLocked();
}

void FakeSlotListener::goDown() {
    std::unique_ptr<FakeHttpServer> stopped;
    {
        std::lock_guard lock(mu_);
        if (!server_) return;
        keptRequests_ = server_->requests();
        // The server is taken out under the lock but destroyed after it is released: a /held
        // handler may be waiting for mu_, and stopping the server would hang if it waited for that
        // handler.
        stopped = std::move(server_);
    }
    stopped.reset();
}

std::vector<RecordedRequest> FakeSlotListener::wakeupRequests() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> all = server_ ? server_->requests() : keptRequests_;
    std::erase_if(all, [](const RecordedRequest& request) {
        return request.method != "POST" || request.path != "/wakeup";
    });
    return all;
}

std::vector<std::string> FakeSlotListener::wakeupBodies() const {
    std::vector<std::string> bodies;
    for (RecordedRequest& request : wakeupRequests()) bodies.push_back(std::move(request.body));
    return bodies;
}

// Keeps one entry per body, so indexes match wakeupBodies(). The body hi, which is not JSON,
// becomes the string "hi", hence the is_object() check in the /held handler.
std::vector<nlohmann::json> FakeSlotListener::wakeups() const {
    std::vector<nlohmann::json> out;
    for (const std::string& body : wakeupBodies()) {
        nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
        out.push_back(value.is_discarded() ? nlohmann::json(body) : value);
    }
    return out;
}

std::size_t FakeSlotListener::healthChecks() const {
    std::lock_guard lock(mu_);
    const std::vector<RecordedRequest> all = server_ ? server_->requests() : keptRequests_;
    std::size_t count = 0;
    for (const RecordedRequest& request : all) {
        if (request.path == "/healthz") ++count;
    }
    return count;
}

// The count is tested before the deadline, so a zero timeout still succeeds when enough bodies are
// there. No lock is held while sleeping, so requests and setters can proceed.
bool FakeSlotListener::waitForWakeups(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (wakeupBodies().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

}  // namespace orvak::testing
