#include <random>

#include <fmt/format.h>

#include "base/json.h"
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

Result<void> Dispatcher::postToSlot(const SlotConfig& slot, std::string_view body) const {
    net::HttpRequest request{"POST",
                             slot.URL + "/wakeup",
                             {{"Content-Type", "application/json"}},
                             std::string(body),
                             std::nullopt,
                             {}};
    trust::signRequest(signingKey ? &*signingKey : nullptr, request);
    auto response = client.send(request);
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return fail("slot returned HTTP {}: {}", response->status,
                    serverBodyForMessage(trimSpace(response->body)));
    }
    return ok();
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
