#include "provision/accounts.h"

#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "provision/upper_case.h"
#include "shell/names.h"

namespace orvak::provision {
namespace {

// "-(\d+)$": the slot number at the very end of a slot name.
const RE2& slotNumberPattern() {
    static const RE2 pattern(R"(-(\d+)$)");
    return pattern;
}

std::optional<std::string> slotNumber(std::string_view slot) {
    std::string digits;
    if (RE2::PartialMatch(slot, slotNumberPattern(), &digits)) return digits;
    return std::nullopt;
}

}  // namespace

std::string slotUsername(std::string_view operatorName, std::string_view slot) {
    if (operatorName.empty()) return fmt::format("{}-bot", slot);
    if (auto number = slotNumber(slot)) return fmt::format("claude-{}-{}", operatorName, *number);
    return fmt::format("claude-{}-{}", operatorName, slot);
}

std::string slotDisplayName(std::string_view operatorName, std::string_view slot) {
    if (!operatorName.empty()) {
        if (auto number = slotNumber(slot)) {
            return fmt::format("Claude {}-{}", toUpper(operatorName), *number);
        }
    }
    return fmt::format("Claude ({})", slot);
}

std::string dispatcherUsername(std::string_view operatorName) {
    return fmt::format("claude-{}-dispatcher", operatorName);
}

std::string dispatcherDisplayName(std::string_view operatorName) {
    return fmt::format("Claude {} Dispatcher", toUpper(operatorName));
}

Result<void> checkAccountNames(const std::vector<std::string>& slots, std::string_view operatorName,
                               AccountService service) {
    for (const auto& slot : slots) {
        if (auto checked = shell::checkSlotName("slot", slot); !checked) return checked;
    }
    if (operatorName.empty()) return ok();
    return service == AccountService::Forge ? shell::checkForgeLoginPart("operator", operatorName)
                                            : shell::checkLoginPart("operator", operatorName);
}

}  // namespace orvak::provision
