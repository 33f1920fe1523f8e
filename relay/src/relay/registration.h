#pragma once
// A listener's registration: which events of which repository it wants and where to POST them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "events/wakeup_event.h"

namespace orvak::relay {

/// The body of POST and DELETE /register. With neither Issue nor Branch it is a wildcard for the
/// repository. Two registrations are the same when all four fields are equal.
struct AgentRegistration {
    std::string Repo;
    int64_t Issue = 0;
    std::string Branch;
    std::string URL;

    friend bool operator==(const AgentRegistration&, const AgentRegistration&) = default;

    /// Whether neither an issue nor a branch narrows it.
    bool wildcard() const { return Issue == 0 && Branch.empty(); }

    /// Whether `event` is meant for this registration: same repository (letter case ignored, as the
    /// forge ignores it), and then any event for a wildcard, the events of its issue or pull
    /// request for an issue registration, the CI events of its branch for a branch registration.
    bool matches(const events::WakeupEvent& event) const;
};

/// Who a registration belongs to: the slot whose key signed it, or the dispatcher (`slot` empty),
/// whose key is the dispatcher key. Deliveries to its URL are signed with that same key.
struct RegistrationOwner {
    std::string slot;

    friend bool operator==(const RegistrationOwner&, const RegistrationOwner&) = default;

    /// "slot orvak-slot-1" or "the dispatcher", for messages.
    std::string describe() const;
};

/// A POST or DELETE /register body: the registration and the owner it names.
struct RegistrationRequest {
    AgentRegistration registration;
    RegistrationOwner owner;
};

/// Longest slot name a registration may carry.
inline constexpr std::size_t kMaxSlotNameBytes = 128;

/// Reads and checks a registration body: a JSON object whose `repo` is "owner/name", `issue` is
/// not negative, `url` is an absolute http or https URL without query, fragment or user info,
/// `slot` (optional) is a name of at most kMaxSlotNameBytes, and no text holds blanks or control
/// characters. Unknown keys are ignored. The error says what is wrong, for the 400 answer.
Result<RegistrationRequest> parseRegistration(std::string_view body);

/// The host of an http or https URL as written (an IPv6 address without its brackets); "" when
/// there is none.
std::string urlHost(std::string_view url);

/// The registration's fields as a record: repo, issue (left out when 0), branch (left out when
/// empty), url.
nlohmann::ordered_json registrationJson(const AgentRegistration& registration);

/// Reads the fields of a registration record without checking them (see parseRegistration).
Result<AgentRegistration> registrationFromJson(const nlohmann::json& object);

/// "repo=R issue=N branch=B url=U" with the parts that are set, for log lines.
std::string describe(const AgentRegistration& registration);

}  // namespace orvak::relay
