#include "dispatcher/slot.h"

namespace orvak::dispatcher {

nlohmann::ordered_json toJson(const SlotState& slot) {
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    config["Name"] = slot.Config.Name;
    config["URL"] = slot.Config.URL;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["Config"] = std::move(config);
    out["status"] = slot.Status;
    if (slot.AssignedIssue != 0) out["assigned_issue"] = slot.AssignedIssue;
    if (!slot.AssignedRepo.empty()) out["assigned_repo"] = slot.AssignedRepo;
    out["assigned_at"] = formatRfc3339Nano(slot.AssignedAt);
    if (slot.OpenedPR != 0) out["opened_pr"] = slot.OpenedPR;
    return out;
}

}  // namespace orvak::dispatcher
