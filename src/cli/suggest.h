#pragma once
// "Did you mean this?" suggestions for a mistyped subcommand name.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::cli {

class Command;

/// Edit distance between `a` and `b` (insertions, deletions, substitutions), ignoring ASCII case.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

/// Names of the listed subcommands of `command` that are within edit distance 2 of `typed` or that
/// start with it (both ignoring case), in help order.
std::vector<std::string> suggestionsFor(const Command& command, std::string_view typed);

/// The suggestion block appended to an unknown-command message: "\n\nDid you mean this?\n\tname\n"
/// per suggestion, or "" when there are none.
std::string suggestionBlock(const Command& command, std::string_view typed);

}  // namespace orvak::cli
