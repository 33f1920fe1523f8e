#pragma once
// The top-level Matrix messaging commands `matrix-send` and `matrix-read`.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvak::cli {
class Command;
}

namespace orvak::matrix {

/// Creates `matrix-send` and `matrix-read` and attaches both directly to `root`.
void registerMessagingCommands(cli::Command& root);

/// `matrix-send <room-id>`; `readStdin` reads standard input to its end (called only for
/// `--stdin`).
std::unique_ptr<cli::Command> newSendCommand(std::function<Result<std::string>()> readStdin);

/// `matrix-read <room-id>`.
std::unique_ptr<cli::Command> newReadCommand();

/// The message text of `matrix-send`: with `useStdin`, what `readStdin` returns, exactly as read
/// ("--body and --stdin are mutually exclusive" when `body` is also given, "reading stdin: %w" when
/// reading fails); else `body`. Fails with "message body is empty; use --body or --stdin" when
/// the text is empty.
Result<std::string> messageText(const std::string& body, bool useStdin,
                                const std::function<Result<std::string>()>& readStdin);

/// The whole of standard input (file descriptor 0).
Result<std::string> readStandardInput();

}  // namespace orvak::matrix
