#include "provision/accounts.h"

#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"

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

// Simple upper-case mapping of one rune for the scripts account names plausibly use.
char32_t upperRune(char32_t r) {
    if (r >= U'a' && r <= U'z') return r - 0x20;
    if (r < 0x80) return r;
    if (r == 0xB5) return 0x39C;                               // micro sign
    if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;  // Latin-1
    if (r == 0xFF) return 0x178;                               // y with diaeresis
    if (r >= 0x100 && r <= 0x12F) return r & ~char32_t{1};     // Latin Extended-A pairs
    if (r == 0x131) return U'I';                               // dotless i
    if (r >= 0x132 && r <= 0x137) return r & ~char32_t{1};
    if (r >= 0x139 && r <= 0x148) return (r % 2 == 0) ? r - 1 : r;  // odd upper, even lower
    if (r >= 0x14A && r <= 0x177) return r & ~char32_t{1};
    if (r == 0x17A || r == 0x17C || r == 0x17E) return r - 1;
    if (r == 0x17F) return U'S';                                  // long s
    if (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) return r - 0x20;  // Greek
    if (r == 0x3C2) return 0x3A3;                                 // final sigma
    if (r == 0x3AC) return 0x386;
    if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
    if (r == 0x3CC) return 0x38C;
    if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
    if (r >= 0x430 && r <= 0x44F) return r - 0x20;  // Cyrillic
    if (r >= 0x450 && r <= 0x45F) return r - 0x50;
    if (r >= 0x460 && r <= 0x481) return r & ~char32_t{1};
    if (r >= 0x48A && r <= 0x4BF) return r & ~char32_t{1};
    if (r >= 0x561 && r <= 0x586) return r - 0x30;    // Armenian
    if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;  // fullwidth Latin
    return r;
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

std::string toUpper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const DecodedRune decoded = decodeRune(text);
        appendRune(out, upperRune(decoded.rune));
        text.remove_prefix(decoded.size);
    }
    return out;
}

}  // namespace orvak::provision
