/*
 * Converts the map of handoffs to a JSON array and back, using the queued-request conversions of
 * event.h for the nested request. Entries are written in the map's order, by request id. Reading
 * is all or nothing: one bad entry fails the whole text, and no partial map is returned.
 */
#include "dispatcher/handoff_file.h"

#include "base/json.h"

namespace orvak::dispatcher {

std::string encodeHandoffs(const Handoffs& handoffs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [id, handoff] : handoffs) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["slot"] = handoff.Slot;
        entry["delivery"] = handoff.DeliveryID;
        nlohmann::ordered_json request = toJson(handoff.Work);
        // toJson leaves the id out, yet decodeHandoffs needs it as the map key.
        request["id"] = handoff.Work.ID;
        entry["request"] = std::move(request);
        out.push_back(std::move(entry));
    }
    return json::write(out);
}

Result<Handoffs> decodeHandoffs(std::string_view text) {
    auto document = json::parseFirst(text);
    if (!document) return fail(document.error());
    if (!document->is_array()) return fail("handoff file: not a JSON array");
    Handoffs handoffs;
    for (const nlohmann::json& entry : *document) {
        if (!entry.is_object()) return fail("handoff file: an entry is not an object");
        Handoff handoff;
        // delivery is read only if slot was read, so the first error is the one reported.
        auto read = json::readField(entry, "slot", handoff.Slot).and_then([&] {
            return json::readField(entry, "delivery", handoff.DeliveryID);
        });
        if (!read) return fail(read.error());
        const nlohmann::json* request = json::findField(entry, "request");
        if (request == nullptr) return fail("handoff file: an entry has no request");
        auto work = queuedWorkFromJson(*request);
        if (!work) return fail(work.error());
        handoff.Work = std::move(*work);
        const std::string id = handoff.Work.ID;
        // With a repeated id the later entry replaces the earlier. SettledAt stays 0, so each
        // decoded outcome counts as unknown.
        handoffs[id] = std::move(handoff);
    }
    return handoffs;
}

}  // namespace orvak::dispatcher
