/*
 * Keeps a log of earlier values, one entry per change, and the destructor replays it.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace orvak::testing {

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }

ScopedEnv::~ScopedEnv() {
    // Newest first, since a name can be logged twice: for an unset A, set to "1" and then "2", the
    // log holds nothing, then "1", and the replay ends with A unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

void ScopedEnv::remember(const std::string& name) {
    // The value is copied because a later setenv may invalidate the pointer.
    const char* current = std::getenv(name.c_str());
    saved_.emplace_back(name,
                        current == nullptr ? std::nullopt : std::optional<std::string>(current));
}

}  // namespace orvak::testing
