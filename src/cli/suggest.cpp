/*
 * Finds likely intended names for a mistyped word by edit distance, with a looser text match for
 * words that are too short or incomplete. `nearestName` picks one name from a plain list, while
 * `suggestionsFor` collects all fitting subcommands and `suggestionBlock` formats them.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"
#include "cli/command.h"

namespace orvak::cli {

std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    const std::string left = toLowerAscii(a);
    const std::string right = toLowerAscii(b);
    // One row replaces the full table. It starts as the distances from an empty `left`, so an
    // empty input yields the other word's length.
    std::vector<std::size_t> row(right.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= left.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            // `row[j]` still holds the previous row's value here. It must be saved before being
            // overwritten, as it is the diagonal for the next column. Swapped letters cost 2:
            // "lsit" against "list".
            const std::size_t above = row[j];
            const std::size_t cost = left[i - 1] == right[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[right.size()];
}

std::optional<std::string> nearestName(std::string_view typed,
                                       const std::vector<std::string>& names) {
    constexpr std::size_t kMaxDistance = 2;
    const std::string* nearest = nullptr;
    std::size_t least = kMaxDistance + 1;
    for (const auto& name : names) {
        const std::size_t distance = levenshteinDistance(typed, name);
        // The strict comparison keeps the earlier name on a tie, and starting at 3 shuts out
        // anything farther than 2.
        if (distance < least) {
            least = distance;
            nearest = &name;
        }
    }
    if (nearest) return *nearest;
    const std::string lowered = toLowerAscii(typed);
    for (const auto& name : names) {
        // Empty text is contained in every name, so it is excluded from this fallback.
        if (!lowered.empty() && toLowerAscii(name).find(lowered) != std::string::npos) return name;
    }
    return std::nullopt;
}

std::vector<std::string> suggestionsFor(const Command& command, std::string_view typed) {
    constexpr std::size_t kMaxDistance = 2;
    std::vector<std::string> suggestions;
    const std::string lowered = toLowerAscii(typed);
    for (const Command* child : command.sortedCommands()) {
        // Same listing rule as the help text, except that "help" itself is not suggested.
        const bool available = !child->hidden && child->name() != "help" &&
                               (child->runnable() || child->hasAvailableSubCommands());
        if (!available) continue;
        const std::string name = child->name();
        // The prefix test catches unfinished words: "sea" is 3 edits from "search" but still
        // suggests it.
        if (levenshteinDistance(typed, name) <= kMaxDistance ||
            hasPrefix(toLowerAscii(name), lowered)) {
            suggestions.push_back(name);
        }
    }
    return suggestions;
}

std::string suggestionBlock(const Command& command, std::string_view typed) {
    const std::vector<std::string> suggestions = suggestionsFor(command, typed);
    if (suggestions.empty()) return {};
    std::string block = "\n\nDid you mean this?\n";
    for (const auto& name : suggestions) block += "\t" + name + "\n";
    return block;
}

}  // namespace orvak::cli
