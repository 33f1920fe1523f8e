/*
 * Gathers the dispatcher's state into a StatusReport and writes that report as JSON.
 * makeStatusReport copies slots, queue and relay reading into plain rows, and statusJson then
 * works from those rows alone. RelayStatus holds the latest relay reading under a mutex and calls
 * its change callback after each update. The JSON is appended straight to one string by
 * ObjectWriter, whose constructor and destructor write the braces, so the scopes of the writers
 * determine the nesting. The time helpers at the end define how missing times and ages are
 * expressed.
 */
#include "dispatcher/status_report.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/json.h"

namespace orvak::dispatcher {
namespace {

std::string reportTime(const Time& t) { return t.isZero() ? std::string() : formatRfc3339(t); }

// Appends `text` as a JSON string with the project's writer rules: text of plain printable ASCII
// as it is (the usual case: names, times, repositories), anything else through json::write.
void appendJsonString(std::string& out, std::string_view text) {
    // Plain text can be copied between quotes without change; empty text counts as plain and gives
    // "". Quotes, backslashes, control characters, DEL and non-ASCII bytes take the slower path,
    // and so do <, > and &, to keep the writer's rules for them.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' &&
               c != '&';
    });
    if (!plain) {
        out += json::write(nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Writes one JSON object's members in the order they are given; the report is large (a member
// per slot and queued request) and sent after every change, so it is written directly.
class ObjectWriter {
public:
    // The string is held by reference and must outlive the writer. The closing brace comes from
    // the destructor, so a writer must go out of scope before anything is appended after its
    // object; a copy would write a second brace, which is why copying is deleted.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ~ObjectWriter() { out_ += '}'; }

    void text(std::string_view key, std::string_view value) {
        name(key);
        appendJsonString(out_, value);
    }
    void time(std::string_view key, const Time& value) { text(key, reportTime(value)); }
    void number(std::string_view key, int64_t value) {
        name(key);
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    // Starts a member whose value the caller appends to the returned text.
    std::string& member(std::string_view key) {
        name(key);
        return out_;
    }

private:
    void name(std::string_view key) {
        // The comma goes before each member but the first, so no trailing comma has to be removed
        // at the end. Keys are written unescaped and must be literals that need no escaping.
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }

    std::string& out_;
    bool first_ = true;
};

// Appends `items` as a JSON array, each written by `write(out, item)`.
template <typename Items, typename Write>
void appendArray(std::string& out, const Items& items, Write write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(out, item);
    }
    out += ']';
}

void appendSlot(std::string& out, const SlotRow& slot, const Time& now) {
    ObjectWriter object(out);
    object.text("name", slot.Name);
    object.text("state", slot.State);
    object.text("repo", slot.Repo);
    object.number("issue", slot.Issue);
    object.text("room", slot.Room);
    object.text("user", slot.User);
    object.text("intent", slot.Intent);
    object.number("opened_pr", slot.OpenedPR);
    object.time("busy_since", slot.BusySince);
    // A slot that is not busy has a zero BusySince, which gives an empty "busy_since" and 0
    // seconds here.
    object.number("busy_seconds", secondsBetween(slot.BusySince, now));
    object.time("last_seen", slot.LastSeen);
}

void appendQueued(std::string& out, const QueueRow& row, const Time& now) {
    ObjectWriter object(out);
    object.number("position", static_cast<int64_t>(row.Position));
    object.text("repo", row.Repo);
    object.number("issue", row.Issue);
    object.text("user", row.User);
    object.text("room", row.Room);
    object.text("intent", row.Intent);
    object.time("queued_at", row.QueuedAt);
    object.number("waiting_seconds", secondsBetween(row.QueuedAt, now));
}

void appendActivity(std::string& out, const ActivityEntry& entry) {
    ObjectWriter object(out);
    object.time("at", entry.At);
    object.text("kind", entry.Kind);
    object.text("slot", entry.Slot);
    object.text("repo", entry.Repo);
    object.number("issue", entry.Issue);
    object.text("user", entry.User);
    object.text("detail", entry.Detail);
}

SlotRow slotRow(const SlotState& slot) {
    SlotRow row;
    row.Name = slot.Config.Name;
    row.State = slot.Status;
    row.Repo = slot.AssignedRepo;
    row.Issue = slot.AssignedIssue;
    row.OpenedPR = slot.OpenedPR;
    // The assignment time is passed on just for a busy slot; otherwise the zero time marks the
    // slot as having no age to show.
    row.BusySince = slot.busy() ? slot.AssignedAt : Time{};
    row.LastSeen = slot.LastSeen;
    // Request may be null, and a free slot's request is not reported. In both cases room, user and
    // intent stay empty.
    if (slot.Request && !slot.free()) {
        row.Room = slot.Request->Evt.MatrixRoomID;
        row.User = slot.Request->Evt.User;
        row.Intent = firstLine(slot.Request->Intent);
    }
    return row;
}

}  // namespace

// Replaces the whole reading, which also clears an earlier error. Here and in the other updates
// the lock is released before the callback runs, so a callback that calls read() does not meet a
// lock its own thread still holds.
void RelayStatus::registered(Time at) {
    {
        std::lock_guard lock(mu_);
        reading_ = Reading{"registered", at, {}};
    }
    if (changed_) changed_();
}

void RelayStatus::refreshed(Time at) {
    {
        std::lock_guard lock(mu_);
        // A successful refresh is news just after a failure or before any registration. In other
        // states it returns without calling the callback, so routine refreshes cause no event,
        // Since keeps the time the state began, and "was gone; registered again" stays visible.
        // The comparison relies on the exact text that failed() stores.
        if (reading_.State != "refresh failed" && reading_.State != "not registered") return;
        reading_ = Reading{"registered", at, {}};
    }
    if (changed_) changed_();
}

void RelayStatus::registeredAgain(Time at) {
    {
        std::lock_guard lock(mu_);
        reading_ = Reading{"was gone; registered again", at, {}};
    }
    if (changed_) changed_();
}

void RelayStatus::failed(Time at, std::string error) {
    {
        std::lock_guard lock(mu_);
        // Each failure overwrites the one before, so after several in a row Since and Error
        // describe the latest.
        reading_ = Reading{"refresh failed", at, std::move(error)};
    }
    if (changed_) changed_();
}

RelayStatus::Reading RelayStatus::read() const {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held, so state, time and error belong to the same update.
    return reading_;
}

std::string_view orvakVersion() { return buildVersion(); }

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
    // The full length is kept beside the capped rows, so that readers can tell how many requests
    // are not listed.
    report.QueueLength = items.size();
    const std::size_t shown = std::min(items.size(), kQueueShown);
    report.Queue.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const QueuedWork& work = items[i]->work();
        // Positions count from 1: the item at index 0 is first in line.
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
    std::string out;
    // A size estimate to avoid repeated reallocation, not a limit: 4 slots, 10 queued and 20
    // activity rows reserve 1024 + 300 * 34 = 11224 bytes.
    out.reserve(1024 + 300 * (report.Slots.size() + report.Queue.size() + report.Activity.size()));
    {
        // The enclosing block ends before the return, so the closing brace is in the string by the
        // time it is handed back.
        ObjectWriter object(out);
        object.text("repository", report.Repository);
        object.text("version", report.Version);
        object.text("forge_url", report.ForgeUrl);
        object.time("started_at", report.StartedAt);
        object.time("now", report.Now);
        object.number("uptime_seconds", secondsBetween(report.StartedAt, report.Now));
        {
            // Its own block closes the relay object before "slots" is started; both writers append
            // to the same string.
            ObjectWriter relay(object.member("relay"));
            relay.text("url", report.RelayUrl);
            relay.text("state", report.Relay.State);
            relay.time("since", report.Relay.Since);
            relay.text("error", report.Relay.Error);
        }
        appendArray(
            object.member("slots"), report.Slots,
            [&](std::string& to, const SlotRow& slot) { appendSlot(to, slot, report.Now); });
        object.number("queue_length", static_cast<int64_t>(report.QueueLength));
        appendArray(
            object.member("queue"), report.Queue,
            [&](std::string& to, const QueueRow& row) { appendQueued(to, row, report.Now); });
        appendArray(object.member("activity"), report.Activity, appendActivity);
    }
    return out;
}

int64_t secondsBetween(const Time& from, const Time& to) {
    // An unset start, or one later than the end as when clocks disagree, counts as 0, so callers
    // do not see a negative age. Fractions of a second are cut off.
    if (from.isZero() || from.after(to)) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to.sub(from)).count();
}

// Gives at most two neighbouring units, largest first, and drops the rest without rounding. 90061
// seconds is 1 day with 3661 left, then 1 hour, and stops at "1 day 1 hour"; 65 gives "1 minute 5
// seconds".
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
            // Once a larger unit is written, a zero count ends the text, so 86700 seconds is "1
            // day" although 5 minutes remain. Before that, zero counts are skipped.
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
