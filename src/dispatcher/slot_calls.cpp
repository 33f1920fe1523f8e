#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "trust/request_signature.h"

namespace orvak::dispatcher {

Result<void> Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
    auto response = client.get(slot.URL + "/healthz");
    if (!response) return fail(response.error().wrap("healthz unreachable: {}"));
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
    net::HttpRequest request{"POST",
                             slot.URL + "/wakeup",
                             {{"Content-Type", "application/json"}},
                             std::string(body),
                             std::nullopt,
                             {}};
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return fail("slot returned HTTP {}: {}", response->status,
                    serverBodyForMessage(trimSpace(response->body)));
    }
    return ok();
}

Dispatcher::Handover Dispatcher::handOver(const SlotConfig& slot, const QueuedWork& work,
                                          Error& failure) const {
    net::HttpRequest request{"POST",
                             slot.URL + "/wakeup",
                             {{"Content-Type", "application/json"}},
                             dispatchMsg(slot, work),
                             std::nullopt,
                             {}};
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (response && response->status < 300) return Handover::Taken;
    if (response) {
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
    net::HttpRequest request{"POST",
                             slot.URL + "/held",
                             {{"Content-Type", "application/json"}},
                             json::write(query),
                             std::nullopt,
                             {}};
    trust::signRequest(keyOf(slot), request);
    auto response = client.send(request);
    if (!response) return fail(response.error());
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
