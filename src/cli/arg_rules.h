#pragma once
// Rules that check a command's positional arguments after flag parsing.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvak::cli {

class Command;

/// A check of the positional arguments. The default-constructed rule (`ArgRule::none()`) does not
/// check them, except that the root of a tree rejects a first word that names no subcommand.
class ArgRule {
public:
    using Check = std::function<Result<void>(const Command&, const std::vector<std::string>&)>;

    ArgRule() = default;
    explicit ArgRule(Check check) : check_(std::move(check)) {}

    /// No check (extra arguments are accepted); the root's unknown-command check still applies.
    static ArgRule none() { return ArgRule(); }

    /// Whether this is the "none" rule.
    bool isNone() const noexcept { return !check_; }
    /// Applies the rule to `args` of `command`.
    Result<void> check(const Command& command, const std::vector<std::string>& args) const;

private:
    Check check_;
};

/// No positional arguments: "unknown command \"x\" for \"orvak a b\"".
ArgRule noArgs();
/// Any number of arguments, never an error (not even at the root).
ArgRule arbitraryArgs();
/// Exactly n: "accepts 1 arg(s), received 0".
ArgRule exactArgs(std::size_t n);
/// Between min and max inclusive: "accepts between 1 and 2 arg(s), received 3".
ArgRule rangeArgs(std::size_t min, std::size_t max);
/// At least n: "requires at least 1 arg(s), only received 0".
ArgRule minimumArgs(std::size_t n);
/// At most n: "accepts at most 1 arg(s), received 2".
ArgRule maximumArgs(std::size_t n);

}  // namespace orvak::cli
