/*
 * Wraps getenv so that an empty variable reads as unset; the result is a copy, unaffected by later
 * changes to the environment.
 */
#include "shell/env.h"

#include <cstdlib>

namespace orvak::shell {

std::optional<std::string> envValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> homeDirectory() { return envValue("HOME"); }

}  // namespace orvak::shell
