#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "net/http_client.h"
#include "trust/request_signature.h"

namespace orvak::dispatcher {
namespace {

// A call to a slot's listener. A redirect is never followed: the signed dispatch and stop messages
// carry tokens, and whatever answers at a slot's address must not be able to send them, or the
// dispatcher's checks, anywhere else.
net::HttpRequest slotRequest(std::string method, std::string url, std::string body) {
    net::HttpRequest request{std::move(method), std::move(url), {},
                             std::move(body),   std::nullopt,   {}};
    if (request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    request.followRedirects = false;
    return request;
}

// The refusal of a slot's answer that is a redirect (not followed); none for any other answer.
std::optional<Error> redirectRefusal(const SlotConfig& slot, const net::HttpResponse& response) {
    if (response.status < 300 || response.status > 399) return std::nullopt;
    const std::string location = response.header("Location");
    return Error(fmt::format(
        "slot {} answered with a redirect (HTTP {}) to {}; not followed", slot.Name,
        response.status,
        location.empty() ? std::string("nowhere") : quote(serverBodyForMessage(location))));
}

}  // namespace

Result<void> Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
    auto response = client.send(slotRequest("GET", slot.URL + "/healthz", ""));
    if (!response) return fail(response.error().wrap("healthz unreachable: {}"));
    if (auto refused = redirectRefusal(slot, *response)) return fail(std::move(*refused));
    if (response->status != 200) return fail("healthz returned {}", response->status);

    // A listener that reports no identity (no JSON object, or no non-empty "slot") is accepted.
    auto reply = json::parseFirst(response->body);
    if (!reply || !reply->is_object()) return ok();
    std::string reported;
    if (!json::readField(*reply, "slot", reported) || reported.empty()) return ok();
    if (reported != slot.Name) {
        return fail("identity mismatch: expected {}, got {}", quote(slot.Name), quote(reported));
    }
    return ok();
}

const trust::WakeupKey* Dispatcher::keyOf(const SlotConfig& slot) const {
    const auto it = slotKeys.find(slot.Name);
    return it == slotKeys.end() ? nullptr : &it->second;
}

Result<void> Dispatcher::postToSlot(const SlotConfig& slot, std::string_view body) const {
    net::HttpRequest request = slotRequest("POST", slot.URL + "/wakeup", std::string(body));
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (!response) return fail(response.error());
    if (auto refused = redirectRefusal(slot, *response)) return fail(std::move(*refused));
    if (response->status >= 300) {
        return fail("slot returned HTTP {}: {}", response->status,
                    serverBodyForMessage(trimSpace(response->body)));
    }
    return ok();
}

Dispatcher::Handover Dispatcher::handOver(const SlotConfig& slot, const QueuedWork& work,
                                          Error& failure) const {
    net::HttpRequest request = slotRequest("POST", slot.URL + "/wakeup", dispatchMsg(slot, work));
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (response && response->status < 300) return Handover::Taken;
    if (response) {
        if (auto refused = redirectRefusal(slot, *response)) {
            failure = std::move(*refused);
            return Handover::Refused;
        }
        failure = Error(fmt::format("slot returned HTTP {}: {}", response->status,
                                    serverBodyForMessage(trimSpace(response->body))));
        return Handover::Refused;
    }
    failure = response.error();
    if (stopping()) return Handover::Interrupted;
    // The listener may have taken the message and answered too late: it is asked before the
    // request may go to another slot.
    auto held = slotHolds(slot, work.ID);
    if (!held) {
        if (stopping()) return Handover::Interrupted;
        // Only a call that ran out of time may have been taken; one that found no listener
        // (refused, reset) counts as not taken.
        if (failure.kind() != ErrorKind::Timeout) return Handover::Refused;
        logf("dispatcher: slot {} may hold request {} (asking failed: {}): kept there", slot.Name,
             work.ID, held.error().message());
        return Handover::MayHold;
    }
    if (*held) {
        logf("dispatcher: slot {} took request {} after its call failed ({})", slot.Name, work.ID,
             failure.message());
        return Handover::Taken;
    }
    return Handover::Refused;
}

Result<bool> Dispatcher::slotHolds(const SlotConfig& slot, const std::string& id) const {
    if (id.empty()) return false;
    nlohmann::ordered_json query = nlohmann::ordered_json::object();
    query["request_id"] = id;
    net::HttpRequest request = slotRequest("POST", slot.URL + "/held", json::write(query));
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (!response) return fail(response.error());
    if (auto refused = redirectRefusal(slot, *response)) return fail(std::move(*refused));
    // A listener that does not know the route does not remember ids: it holds none.
    if (response->status == 404) return false;
    if (response->status != 200) return fail("held returned HTTP {}", response->status);
    auto reply = json::parseFirst(response->body);
    bool held = false;
    if (!reply || !reply->is_object() || json::findField(*reply, "held") == nullptr ||
        !json::readField(*reply, "held", held)) {
        return fail("held answered {}", serverBodyForMessage(trimSpace(response->body)));
    }
    return held;
}

std::string Dispatcher::dispatchMsg(const SlotConfig& slot, const QueuedWork& work) const {
    return dispatchMessage(selfUrl, slot.Token, matrixBotToken, work.Intent, work.Evt, work.ID);
}

std::string Dispatcher::newRequestId() {
    std::random_device random;
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
    return id;
}

}  // namespace orvak::dispatcher
