#pragma once
// Error values and Result<T>: every fallible operation returns one; nothing is thrown across a
// module boundary. An error carries its message exactly as the user will see it.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace orvak {

/// An error: the text the user sees. Context is added by wrapping ("registering with relay: {}").
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    /// The error's text.
    const std::string& message() const noexcept { return message_; }

    /// A new error whose text is the formatted context with this error's text in place of "{}"
    /// ("registering with relay: {}" adds that context to the cause).
    template <typename... Args>
    Error wrap(fmt::format_string<const std::string&, Args...> context, Args&&... args) const {
        return Error(fmt::format(context, message_, std::forward<Args>(args)...));
    }

private:
    std::string message_;
};

template <typename T>
using Result = tl::expected<T, Error>;

/// Success of a Result<void>.
inline Result<void> ok() { return {}; }

/// A failed Result whose message is formatted with {fmt} syntax.
template <typename... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

/// A failed Result carrying an existing error.
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

/// A failed Result whose message is the given text verbatim.
inline tl::unexpected<Error> failText(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace orvak
