#pragma once
// Error values and Result<T>: every fallible operation returns one; nothing is thrown across a
// module boundary. An error carries its message exactly as the user will see it.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace orvak {

/// What kind of failure an error is, for callers that act on the cause rather than the text.
/// Most errors are `Other`; the service clients set the rest (from a status code or a transport
/// failure), and file access sets `NotFound` for a missing file.
enum class ErrorKind {
    Other,
    NotFound,       ///< 404, or a file that does not exist
    Unauthorized,   ///< 401
    Forbidden,      ///< 403
    Conflict,       ///< 409
    Unprocessable,  ///< 422
    RateLimited,    ///< 429
    Refused,        ///< any other status that is not a success (400, 405, an unfollowed 3xx, ...)
    ServerError,    ///< 5xx
    Timeout,        ///< the call's time limit passed
    Network,        ///< no answer: refused, reset, name or TLS failure
    TooLarge,       ///< an answer body over its cap
    Undecodable,    ///< an answer that is not the JSON expected
    Canceled,       ///< the call was stopped by its stop signal
};

/// An error: the text the user sees and its kind. Context is added by wrapping ("registering with
/// relay: {}"), which keeps the kind.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}

    /// The error's text.
    const std::string& message() const noexcept { return message_; }
    /// The error's kind.
    ErrorKind kind() const noexcept { return kind_; }
    /// The same text with another kind.
    Error withKind(ErrorKind kind) const { return Error(message_, kind); }

    /// A new error whose text is the formatted context with this error's text in place of "{}"
    /// ("registering with relay: {}" adds that context to the cause).
    template <typename... Args>
    Error wrap(fmt::format_string<const std::string&, Args...> context, Args&&... args) const {
        return Error(fmt::format(context, message_, std::forward<Args>(args)...), kind_);
    }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Other;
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
