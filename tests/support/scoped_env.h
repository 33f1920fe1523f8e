#pragma once
// Sets or clears environment variables for the lifetime of an object, restoring them afterwards.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvak::testing {

/// Changes environment variables and puts every one back (value or absence) on destruction.
/// Change the environment only while no other thread of the test reads it.
class ScopedEnv {
public:
    ScopedEnv() = default;
    /// Sets `name` to `value` for the object's lifetime.
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    /// Sets `name` to `value`.
    ScopedEnv& set(const std::string& name, const std::string& value);
    /// Removes `name` from the environment.
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvak::testing
