// Parsing of `dispatcher run`'s --slot and --slot-token values and of its slot token file.

#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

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

// The slots by name; for a name given twice, the later slot.
std::map<std::string, SlotConfig*> slotsByName(std::vector<SlotConfig>& slots) {
    std::map<std::string, SlotConfig*> byName;
    // The map points into `slots`, so the vector must not grow, shrink or be reordered while the
    // map is in use.
    for (auto& slot : slots) byName[slot.Name] = &slot;
    return byName;
}

}  // namespace

// Keeps the order given and does not refuse repeated names. Tokens start empty, so the two token
// functions below must run on the finished list.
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

// Stops at the first bad value, but tokens set before it stay in `slots`. When a name is repeated,
// the last token wins.
Result<void> applySlotTokens(std::vector<SlotConfig>& slots,
                             const std::vector<std::string>& values) {
    const auto byName = slotsByName(slots);
    for (const auto& value : values) {
        // splitPair is not used because it cannot tell an empty token from a missing "=", and the
        // two get different messages. No message contains the token.
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
            return fail("invalid --slot-token: expected name=token (the value is not shown)");
        }
        const std::string name = value.substr(0, equals);
        if (equals + 1 == value.size()) {
            return fail("invalid --slot-token for {}: the token is empty", quote(name));
        }
        const auto slot = byName.find(name);
        if (slot == byName.end()) {
            return fail("--slot-token for {}: no --slot named {}", quote(name), quote(name));
        }
        slot->second->Token = value.substr(equals + 1);
    }
    return ok();
}

// Same lookup as applySlotTokens, but white space around names and tokens is dropped. It
// overwrites tokens already set, so whichever of the two functions runs last decides.
Result<void> applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path,
                                std::string_view text) {
    const auto byName = slotsByName(slots);
    int lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without a line break `end` is npos, and substr then takes all the
        // remaining text.
        const std::string line = trimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and "#" lines are skipped, so the number in an error matches the
        // line in the file.
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        const auto failure = [&](const std::string& problem) {
            return fail("--slot-token-file {}: line {}: {}", path, lineNumber, problem);
        };
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0) return failure("expected name=token");
        // The line "a = x=y" gives name "a" and token "x=y", since the split is at the first "=".
        const std::string name = trimSpace(line.substr(0, equals));
        const std::string token = trimSpace(line.substr(equals + 1));
        if (token.empty()) return failure(fmt::format("the token for {} is empty", quote(name)));
        const auto slot = byName.find(name);
        if (slot == byName.end()) return failure(fmt::format("no --slot named {}", quote(name)));
        slot->second->Token = token;
    }
    return ok();
}

}  // namespace orvak::dispatcher
