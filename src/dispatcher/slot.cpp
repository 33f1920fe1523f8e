/*
 * Builds a slot's JSON by copying Name and URL one by one, which leaves Token out, before
 * appendAssignment adds the live state.
 */
#include "dispatcher/slot.h"

namespace orvak::dispatcher {

nlohmann::ordered_json toJson(const SlotState& slot) {
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    config["Name"] = slot.Config.Name;
    config["URL"] = slot.Config.URL;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["Config"] = std::move(config);
    appendAssignment(out, slot);
    return out;
}

}  // namespace orvak::dispatcher
