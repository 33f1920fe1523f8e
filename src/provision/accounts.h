#pragma once
// Account names and display names of the per-slot forge and chat identities.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::provision {

/// The account name of a slot: "<slot>-bot" without an operator; with one, "claude-<operator>-N"
/// when the slot ends in a hyphen and ASCII digits (kept as written, leading zeros too), else
/// "claude-<operator>-<slot>". The operator is used verbatim.
std::string slotUsername(std::string_view operatorName, std::string_view slot);

/// The Matrix display name of a slot's account: "Claude KIV-2" (operator upper-cased) for a slot
/// ending in a hyphen and digits with an operator, else "Claude (<slot>)".
std::string slotDisplayName(std::string_view operatorName, std::string_view slot);

/// The dispatcher's Matrix account name, "claude-<operator>-dispatcher".
std::string dispatcherUsername(std::string_view operatorName);

/// The dispatcher's Matrix display name, "Claude <OPERATOR> Dispatcher".
std::string dispatcherDisplayName(std::string_view operatorName);

/// Where the logins are made: forge logins may hold upper case, chat logins may not.
enum class AccountService { Forge, Chat };

/// The --slot values and the --operator value (when given) checked as names before they become
/// logins of `service` or reach another program.
Result<void> checkAccountNames(const std::vector<std::string>& slots, std::string_view operatorName,
                               AccountService service);

}  // namespace orvak::provision
