#include "dispatcher/handoff_file.h"

#include "base/json.h"

namespace orvak::dispatcher {

std::string encodeHandoffs(const std::map<std::string, Handoff>& handoffs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [slot, handoff] : handoffs) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["delivery"] = handoff.DeliveryID;
        nlohmann::ordered_json request = toJson(handoff.Work);
        request["id"] = handoff.Work.ID;
        entry["request"] = std::move(request);
        out[slot] = std::move(entry);
    }
    return json::write(out);
}

Result<std::map<std::string, Handoff>> decodeHandoffs(std::string_view text) {
    auto document = json::parseFirst(text);
    if (!document) return fail(document.error());
    if (!document->is_object()) return fail("handoff file: not a JSON object");
    std::map<std::string, Handoff> handoffs;
    for (const auto& [slot, entry] : document->items()) {
        if (!entry.is_object()) return fail("handoff file: entry of {} is not an object", slot);
        Handoff handoff;
        if (auto delivery = json::readField(entry, "delivery", handoff.DeliveryID); !delivery) {
            return fail(delivery.error());
        }
        const nlohmann::json* request = json::findField(entry, "request");
        if (request == nullptr) return fail("handoff file: entry of {} has no request", slot);
        auto work = queuedWorkFromJson(*request);
        if (!work) return fail(work.error());
        handoff.Work = std::move(*work);
        handoffs.emplace(slot, std::move(handoff));
    }
    return handoffs;
}

}  // namespace orvak::dispatcher
