#pragma once
// The top-level Matrix messaging commands `matrix-send` and `matrix-read`.

#include <functional>
#include <string>

#include "base/result.h"

namespace orvak::cli {
class Command;
}

namespace orvak::matrix {

/// Creates `matrix-send` and `matrix-read` and attaches both directly to `root`.
void registerMessagingCommands(cli::Command& root);

/// The message text of `matrix-send`: with `useStdin`, what `readStdin` returns, exactly as read
/// ("--body and --stdin are mutually exclusive" when `body` is also given, "reading stdin: {}" when
/// reading fails); else `body`. Fails with "message body is empty; use --body or --stdin" when
/// the text is empty.
Result<std::string> messageText(const std::string& body, bool useStdin,
                                const std::function<Result<std::string>()>& readStdin);

}  // namespace orvak::matrix
