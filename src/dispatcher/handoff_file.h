#pragma once
// The handoff file beside the state file: the requests being handed to a slot whose outcome the
// state file does not hold yet, so that after a crash the dispatcher asks that slot's listener
// whether it took the request before sending it anywhere.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/event.h"

namespace orvak::dispatcher {

/// One request being handed to a slot.
struct Handoff {
    /// The slot it is handed to.
    std::string Slot;
    /// The request (with its id).
    QueuedWork Work;
    /// The forge delivery that carried it, when it came straight from one (empty for a queued
    /// request).
    std::string DeliveryID;
    /// The view version whose save makes the entry unneeded; 0 while the outcome is unknown.
    uint64_t SettledAt = 0;

    friend bool operator==(const Handoff&, const Handoff&) = default;
};

/// The handoffs under way, by request id.
using Handoffs = std::map<std::string, Handoff>;

/// The handoff file's text: [{"slot":…,"delivery":…,"request":{…,"id":…}},…] (SettledAt is not
/// written).
std::string encodeHandoffs(const Handoffs& handoffs);

/// Reads a handoff file's text; keys are matched without regard to case, a wrong type fails.
Result<Handoffs> decodeHandoffs(std::string_view text);

}  // namespace orvak::dispatcher
