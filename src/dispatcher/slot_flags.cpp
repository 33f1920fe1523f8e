// Parsing of `dispatcher run`'s --slot and --slot-token values.

#include <map>
#include <optional>

#include "base/text.h"
#include "dispatcher/commands.h"

namespace orvak::dispatcher {
namespace {

struct NameValue {
    std::string name;
    std::string value;
};

// "name=value" split at the first "="; nothing when there is none or a side is empty.
std::optional<NameValue> splitPair(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        return std::nullopt;
    }
    return NameValue{text.substr(0, equals), text.substr(equals + 1)};
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
    std::vector<SlotConfig> slots;
    slots.reserve(values.size());
    for (const auto& value : values) {
        auto pair = splitPair(value);
        if (!pair) {
            return fail("invalid --slot {}: expected name=URL", quote(value));
        }
        slots.push_back(SlotConfig{std::move(pair->name), std::move(pair->value), {}});
    }
    return slots;
}

Result<void> applySlotTokens(std::vector<SlotConfig>& slots,
                             const std::vector<std::string>& values) {
    std::map<std::string, SlotConfig*> byName;
    for (auto& slot : slots) {
        byName[slot.Name] = &slot;
    }
    for (const auto& value : values) {
        auto pair = splitPair(value);
        if (!pair) {
            return fail("invalid --slot-token {}: expected name=token", quote(value));
        }
        const auto slot = byName.find(pair->name);
        if (slot == byName.end()) {
            return fail("--slot-token {}: no --slot named {}", quote(value), quote(pair->name));
        }
        slot->second->Token = std::move(pair->value);
    }
    return ok();
}

}  // namespace orvak::dispatcher
