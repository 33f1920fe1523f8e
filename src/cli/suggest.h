#pragma once
// "Did you mean this?" suggestions for a mistyped subcommand name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::cli {

class Command;

/// Edit distance between `a` and `b` (insertions, deletions, substitutions), ignoring ASCII case.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

/// The name of `names` nearest to `typed`: the first of the least edit distance when that is at
/// most 2, else the first that contains `typed` (both ignoring case); nothing when none is near.
std::optional<std::string> nearestName(std::string_view typed,
                                       const std::vector<std::string>& names);

/// Names of the listed subcommands of `command` that are within edit distance 2 of `typed` or that
/// start with it (both ignoring case), in help order.
std::vector<std::string> suggestionsFor(const Command& command, std::string_view typed);

/// The suggestion block appended to an unknown-command message: "\n\nDid you mean this?\n\tname\n"
/// per suggestion, or "" when there are none.
std::string suggestionBlock(const Command& command, std::string_view typed);

}  // namespace orvak::cli
