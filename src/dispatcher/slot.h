#pragma once
// A slot as configured and as the dispatcher tracks it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "dispatcher/event.h"

namespace orvak::dispatcher {

/// Slot status values.
inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";
/// A slot whose listener stopped answering while it was busy: it holds no work and takes none
/// until it answers again.
inline constexpr std::string_view statusLost = "lost";

/// A slot as given on the command line; fixed after start-up.
struct SlotConfig {
    /// The slot's name: the key of the slot table, compared byte for byte with the name its
    /// listener reports and with the `slot` of /slot/free and /slot/opened-pr.
    std::string Name;
    /// Base URL of the slot's wakeup listener; "/healthz" and "/wakeup" are appended as they are.
    std::string URL;
    /// The slot's own forge token, empty when none; never written out by the dispatcher's listings.
    std::string Token;

    friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

/// The live state of one slot.
struct SlotState {
    SlotConfig Config;
    /// "free", "busy" or "lost".
    std::string Status{kStatusFree};
    /// Issue or pull request of the current assignment; 0 when free or for a chat request.
    int64_t AssignedIssue = 0;
    /// Repository of the current assignment; empty when free or for a chat request.
    std::string AssignedRepo;
    /// When the current assignment was made (zero before the first one and after /slot/free).
    Time AssignedAt;
    /// The pull request this slot reported opening, 0 when none.
    int64_t OpenedPR = 0;
    /// When the slot's listener last answered a check or took a message (zero when never).
    Time LastSeen;
    /// The request of the current assignment, so that it can be handed on when the slot is lost;
    /// none when free (or restored from a state file that did not keep it).
    std::shared_ptr<const QueuedWork> Request;

    /// Whether the slot is "busy".
    bool busy() const { return Status == kStatusBusy; }
    /// Whether the slot is "free".
    bool free() const { return Status == kStatusFree; }
    /// Whether the slot is "lost".
    bool lost() const { return Status == statusLost; }

    friend bool operator==(const SlotState&, const SlotState&) = default;
};

/// Appends a slot's assignment to `out` as both the listing and the state file write it:
/// "status", ["assigned_issue"], ["assigned_repo"], "assigned_at", ["opened_pr"], ["last_seen"]
/// (the bracketed members left out when 0, empty or the zero time). `Slot` is SlotState or the
/// state file's PersistedSlot.
template <typename Slot>
void appendAssignment(nlohmann::ordered_json& out, const Slot& slot) {
    out["status"] = slot.Status;
    if (slot.AssignedIssue != 0) out["assigned_issue"] = slot.AssignedIssue;
    if (!slot.AssignedRepo.empty()) out["assigned_repo"] = slot.AssignedRepo;
    out["assigned_at"] = formatRfc3339Nano(slot.AssignedAt);
    if (slot.OpenedPR != 0) out["opened_pr"] = slot.OpenedPR;
    if (!slot.LastSeen.isZero()) out["last_seen"] = formatRfc3339Nano(slot.LastSeen);
}

/// The listing form of a slot: {"Config":{"Name","URL"}} followed by its assignment
/// (appendAssignment); the token is never written.
nlohmann::ordered_json toJson(const SlotState& slot);

}  // namespace orvak::dispatcher
