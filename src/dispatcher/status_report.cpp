#include "dispatcher/status_report.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

#ifndef ORVAK_VERSION
#define ORVAK_VERSION "unknown"
#endif

namespace orvak::dispatcher {
namespace {

std::string reportTime(const Time& t) { return t.isZero() ? std::string() : formatRfc3339(t); }

nlohmann::ordered_json slotJson(const SlotRow& slot, const Time& now) {
    nlohmann::ordered_json out;
    out["name"] = slot.Name;
    out["state"] = slot.State;
    out["repo"] = slot.Repo;
    out["issue"] = slot.Issue;
    out["room"] = slot.Room;
    out["user"] = slot.User;
    out["intent"] = slot.Intent;
    out["opened_pr"] = slot.OpenedPR;
    out["busy_since"] = reportTime(slot.BusySince);
    out["busy_seconds"] = secondsBetween(slot.BusySince, now);
    out["last_seen"] = reportTime(slot.LastSeen);
    return out;
}

nlohmann::ordered_json queueJson(const QueueRow& row, const Time& now) {
    nlohmann::ordered_json out;
    out["position"] = row.Position;
    out["repo"] = row.Repo;
    out["issue"] = row.Issue;
    out["user"] = row.User;
    out["room"] = row.Room;
    out["intent"] = row.Intent;
    out["queued_at"] = reportTime(row.QueuedAt);
    out["waiting_seconds"] = secondsBetween(row.QueuedAt, now);
    return out;
}

nlohmann::ordered_json activityJson(const ActivityEntry& entry) {
    nlohmann::ordered_json out;
    out["at"] = reportTime(entry.At);
    out["kind"] = entry.Kind;
    out["slot"] = entry.Slot;
    out["repo"] = entry.Repo;
    out["issue"] = entry.Issue;
    out["user"] = entry.User;
    out["detail"] = entry.Detail;
    return out;
}

SlotRow slotRow(const SlotState& slot) {
    SlotRow row;
    row.Name = slot.Config.Name;
    row.State = slot.Status;
    row.Repo = slot.AssignedRepo;
    row.Issue = slot.AssignedIssue;
    row.OpenedPR = slot.OpenedPR;
    row.BusySince = slot.busy() ? slot.AssignedAt : Time{};
    row.LastSeen = slot.LastSeen;
    if (slot.Request && !slot.free()) {
        row.Room = slot.Request->Evt.MatrixRoomID;
        row.User = slot.Request->Evt.User;
        row.Intent = firstLine(slot.Request->Intent);
    }
    return row;
}

}  // namespace

void RelayStatus::registered(Time at) {
    std::lock_guard lock(mu_);
    reading_ = Reading{"registered", at, {}};
}

void RelayStatus::failed(Time at, std::string error) {
    std::lock_guard lock(mu_);
    reading_ = Reading{"refresh failed", at, std::move(error)};
}

RelayStatus::Reading RelayStatus::read() const {
    std::lock_guard lock(mu_);
    return reading_;
}

std::string_view orvakVersion() { return ORVAK_VERSION; }

StatusReport makeStatusReport(const std::string& repository, const StatusSettings& settings,
                              const RelayStatus::Reading& relay, const DispatcherView& view,
                              std::vector<ActivityEntry> activity, Time now) {
    StatusReport report;
    report.Repository = repository;
    report.Version = std::string(orvakVersion());
    report.ForgeUrl = settings.forgeUrl;
    report.StartedAt = settings.startedAt;
    report.Now = now;
    report.RelayUrl = settings.relayUrl;
    report.Relay = relay;
    report.Activity = std::move(activity);
    report.Slots.reserve(view.slots()->size());
    for (const SlotEntryPtr& entry : *view.slots()) report.Slots.push_back(slotRow(entry->state()));
    const auto& items = view.queue()->items();
    report.QueueLength = items.size();
    const std::size_t shown = std::min(items.size(), kQueueShown);
    report.Queue.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const QueuedWork& work = items[i]->work();
        report.Queue.push_back(QueueRow{.Position = i + 1,
                                        .Repo = work.Evt.Repo,
                                        .Issue = work.Evt.Issue,
                                        .User = work.Evt.User,
                                        .Room = work.Evt.MatrixRoomID,
                                        .Intent = firstLine(work.Intent),
                                        .QueuedAt = items[i]->queuedAt()});
    }
    return report;
}

std::string statusJson(const StatusReport& report) {
    nlohmann::ordered_json out;
    out["repository"] = report.Repository;
    out["version"] = report.Version;
    out["forge_url"] = report.ForgeUrl;
    out["started_at"] = reportTime(report.StartedAt);
    out["now"] = reportTime(report.Now);
    out["uptime_seconds"] = secondsBetween(report.StartedAt, report.Now);
    out["relay"] = nlohmann::ordered_json{{"url", report.RelayUrl},
                                          {"state", report.Relay.State},
                                          {"since", reportTime(report.Relay.Since)},
                                          {"error", report.Relay.Error}};
    auto& slots = out["slots"] = nlohmann::ordered_json::array();
    for (const SlotRow& slot : report.Slots) slots.push_back(slotJson(slot, report.Now));
    out["queue_length"] = report.QueueLength;
    auto& queue = out["queue"] = nlohmann::ordered_json::array();
    for (const QueueRow& row : report.Queue) queue.push_back(queueJson(row, report.Now));
    auto& activity = out["activity"] = nlohmann::ordered_json::array();
    for (const ActivityEntry& entry : report.Activity) activity.push_back(activityJson(entry));
    return json::write(out);
}

int64_t secondsBetween(const Time& from, const Time& to) {
    if (from.isZero() || from.after(to)) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to.sub(from)).count();
}

std::string durationInWords(int64_t seconds) {
    if (seconds < 1) return "just now";
    struct Unit {
        int64_t seconds;
        const char* name;
    };
    static constexpr std::array<Unit, 4> kUnits{
        {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}}};
    std::string out;
    int parts = 0;
    for (const Unit& unit : kUnits) {
        const int64_t count = seconds / unit.seconds;
        if (count == 0) {
            if (parts > 0) break;  // "2 hours", not "2 hours 0 minutes 5 seconds"
            continue;
        }
        seconds %= unit.seconds;
        if (!out.empty()) out += ' ';
        out += fmt::format("{} {}{}", count, unit.name, count == 1 ? "" : "s");
        if (++parts == 2) break;
    }
    return out;
}

}  // namespace orvak::dispatcher
