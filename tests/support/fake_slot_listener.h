#pragma once
// A fake slot wakeup listener: reports a slot name on /healthz and records the messages POSTed to
// /wakeup. It can be made slow, failing, down, or to claim another slot's name.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace orvak::testing {

/// A listener on 127.0.0.1 answering like a slot's wakeup listener. Thread-safe.
class FakeSlotListener {
public:
    /// A healthy listener reporting `name`: /healthz answers 200 {"slot":name,"status":"ok"} and
    /// /wakeup answers 200 with an empty body.
    explicit FakeSlotListener(std::string name);
    ~FakeSlotListener();
    FakeSlotListener(const FakeSlotListener&) = delete;
    FakeSlotListener& operator=(const FakeSlotListener&) = delete;

    /// The slot name it was created for.
    const std::string& name() const { return name_; }
    /// Its base URL, "http://127.0.0.1:PORT" (still the same after goDown).
    const std::string& url() const { return url_; }
    /// "name=URL", as the dispatcher's --slot flag takes it.
    std::string slotFlag() const { return name_ + "=" + url_; }

    /// Reports `reported` on /healthz instead (another slot's name, or "" for a body without
    /// a slot name).
    void reportName(std::string reported);
    /// Answers /healthz with `status` (and a plain-text body) instead of the identity reply.
    void setHealthStatus(int status);
    /// Answers /healthz with exactly this body and status 200.
    void setHealthBody(std::string body);
    /// Answers /wakeup with `status` and `body` (the message is still recorded).
    void setWakeupAnswer(int status, std::string body);
    /// Holds back the answer of /wakeup alone by `delay` (a slot that answers too late).
    void setWakeupDelay(std::chrono::milliseconds delay);
    /// Answers POST /held with `status` and `body` (unrouted, 404, by default).
    void setHeldAnswer(int status, std::string body);
    /// Answers POST /held as a listener that remembers the request ids it took: {"held":true}
    /// when a recorded /wakeup body carried the asked `request_id`.
    void answerHeldFromRecords();
    /// Answers every request to `path` ("/healthz", "/wakeup", "/held") with `status` (a redirect)
    /// and `Location: location`; the request is still recorded.
    void redirect(const std::string& path, std::string location, int status);
    /// Holds back every answer of /healthz and /wakeup by `delay`.
    void setDelay(std::chrono::milliseconds delay);
    /// Stops listening: connections to url() are refused from now on. Records are kept.
    void goDown();

    /// Bodies POSTed to /wakeup, in arrival order.
    std::vector<std::string> wakeupBodies() const;
    /// The POSTs to /wakeup as received, in arrival order.
    std::vector<RecordedRequest> wakeupRequests() const;
    /// The /wakeup bodies decoded as JSON (a body that is not JSON is kept as a string value).
    std::vector<nlohmann::json> wakeups() const;
    /// Number of GET /healthz requests received.
    std::size_t healthChecks() const;
    /// Waits until at least `count` bodies were POSTed to /wakeup; false when `timeout` passes.
    bool waitForWakeups(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

private:
    void installRoutesLocked();

    const std::string name_;
    std::string url_;
    mutable std::mutex mu_;
    std::unique_ptr<FakeHttpServer> server_;
    std::vector<RecordedRequest> keptRequests_;  // the records of a server that went down
    FakeResponse health_;
    FakeResponse wakeup_;
    std::chrono::milliseconds delay_{0};
    std::chrono::milliseconds wakeupDelay_{0};
    std::optional<FakeResponse> held_;
    bool heldFromRecords_ = false;
    std::map<std::string, FakeResponse> redirects_;
};

}  // namespace orvak::testing
