#pragma once
// The top-level Matrix messaging commands `matrix-send` and `matrix-read`.

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command_spec.h"

namespace orvak::matrix {

/// `matrix-send` and `matrix-read`, both directly under the root.
std::vector<cli::CommandSpec> messagingCommands();

/// The message text of `matrix-send`: with `useStdin`, what `readStdin` returns, exactly as read
/// ("--body and --stdin are mutually exclusive" when `body` is also given, "reading stdin: {}" when
/// reading fails); else `body`. Fails with "message body is empty; use --body or --stdin" when
/// the text is empty.
Result<std::string> messageText(const std::string& body, bool useStdin,
                                const std::function<Result<std::string>()>& readStdin);

}  // namespace orvak::matrix
