#pragma once
// Reading the environment the way every command does: a variable counts only when it is set to a
// non-empty value, and its value is used verbatim.

#include <optional>
#include <string>

namespace orvak::shell {

/// The value of environment variable `name` when it is set and not empty; otherwise nothing.
std::optional<std::string> envValue(const char* name);

/// The user's home directory: `HOME` when set and not empty; otherwise nothing.
std::optional<std::string> homeDirectory();

}  // namespace orvak::shell
