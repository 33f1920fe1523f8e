#pragma once
// A listener's registration: which events of which repository it wants and where to POST them.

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

/// Reads and checks a registration body: a JSON object whose `repo` is "owner/name", `issue` is
/// not negative, `url` is an absolute http or https URL, and no text holds blanks or control
/// characters. Unknown keys are ignored. The error says what is wrong, for the 400 answer.
Result<AgentRegistration> parseRegistration(std::string_view body);

/// The registration's fields as a record: repo, issue (left out when 0), branch (left out when
/// empty), url.
nlohmann::ordered_json registrationJson(const AgentRegistration& registration);

/// Reads the fields of a registration record without checking them (see parseRegistration).
Result<AgentRegistration> registrationFromJson(const nlohmann::json& object);

/// "repo=R issue=N branch=B url=U" with the parts that are set, for log lines.
std::string describe(const AgentRegistration& registration);

}  // namespace orvak::relay
