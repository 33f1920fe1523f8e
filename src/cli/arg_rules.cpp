/*
 * Builds the rules that judge a command's positional arguments. Each factory returns an ArgRule
 * around a lambda that captures its bounds by value, so the rule stays valid after the factory has
 * returned; check runs that lambda and hands back its Result. A failed rule only returns a message
 * and prints nothing itself.
 */
#include "cli/arg_rules.h"

#include "base/text.h"
#include "cli/command.h"

namespace orvak::cli {

Result<void> ArgRule::check(const Command& command, const std::vector<std::string>& args) const {
    // Calling an empty std::function throws std::bad_function_call, so the rule without a check
    // has to be answered here. arbitraryArgs accepts everything too, but holds a real lambda, so
    // isNone is false for it.
    if (!check_) return ok();
    return check_(command, args);
}

ArgRule noArgs() {
    return ArgRule([](const Command& command,
                      const std::vector<std::string>& args) -> Result<void> {
        if (!args.empty()) {
            // Only the first word is named: for the arguments x y the message quotes x.
            return fail("unknown command {} for {}", quote(args[0]), quote(command.commandPath()));
        }
        return ok();
    });
}

ArgRule arbitraryArgs() {
    return ArgRule(
        [](const Command&, const std::vector<std::string>&) -> Result<void> { return ok(); });
}

ArgRule exactArgs(std::size_t n) {
    return ArgRule([n](const Command&, const std::vector<std::string>& args) -> Result<void> {
        if (args.size() != n) return fail("accepts {} arg(s), received {}", n, args.size());
        return ok();
    });
}

ArgRule rangeArgs(std::size_t min, std::size_t max) {
    return ArgRule(
        [min, max](const Command&, const std::vector<std::string>& args) -> Result<void> {
            // With min 1 and max 2, two arguments pass and three fail. If min were above max, no
            // count could pass.
            if (args.size() < min || args.size() > max) {
                return fail("accepts between {} and {} arg(s), received {}", min, max, args.size());
            }
            return ok();
        });
}

ArgRule minimumArgs(std::size_t n) {
    return ArgRule([n](const Command&, const std::vector<std::string>& args) -> Result<void> {
        if (args.size() < n)
            return fail("requires at least {} arg(s), only received {}", n, args.size());
        return ok();
    });
}

ArgRule maximumArgs(std::size_t n) {
    return ArgRule([n](const Command&, const std::vector<std::string>& args) -> Result<void> {
        if (args.size() > n) return fail("accepts at most {} arg(s), received {}", n, args.size());
        return ok();
    });
}

}  // namespace orvak::cli
