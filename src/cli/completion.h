#pragma once
// Shell completion: the candidates for a partly typed command line and the small bash, zsh and
// fish scripts that ask the program for them (`<program> __complete <words...>`).

#include <string>
#include <string_view>
#include <vector>

namespace orvak::cli {

class Command;

/// Candidates for the last of `words` (the words after the program name; the last one is being
/// typed and may be empty): subcommand names, or flag names when it starts with '-'. Each is
/// "candidate\tdescription" when `descriptions` is set and there is one, else just the candidate.
std::vector<std::string> completionCandidates(const Command& root,
                                              const std::vector<std::string>& words,
                                              bool descriptions);

/// The bash completion script for the program named `program`.
std::string bashCompletionScript(std::string_view program, bool descriptions);
/// The zsh completion script.
std::string zshCompletionScript(std::string_view program, bool descriptions);
/// The fish completion script.
std::string fishCompletionScript(std::string_view program, bool descriptions);

}  // namespace orvak::cli
