#pragma once
// Notifications from a slot to the dispatcher's slot endpoints (/slot/free, /slot/opened-pr).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::agent {

/// POSTs a JSON `body` to the dispatcher's `url` as trust::postSigned sends it, signed with the
/// key of `slot` (trust::slotCommandKey), naming "this slot's" key in a refusal of the signature.
Result<net::HttpResponse> postToDispatcher(const std::string& url, std::string body,
                                           std::string_view slot);

/// The error for a refused notification: "HTTP <status>: <body as received>", or with the words of
/// shell::unknownSlotMessage when the body is the dispatcher's answer to a slot it does not know.
Error httpStatusError(const net::HttpResponse& response);

/// Tells the dispatcher at `dispatcherUrl` that `slot` is free: {"slot":…} to dispatcherUrl +
/// "/slot/free", as postToDispatcher sends it; a status of 300 or more fails with httpStatusError.
Result<void> notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot);

/// The body of the opened-PR notification: {"pr":N,"slot":…}.
std::string openedPrBody(std::int64_t pr, const std::string& slot);

/// The pull request number in `text`: leading blanks skipped, an optional sign, the prefixes
/// 0x/0o/0b or a leading 0 for other bases, underscores between digits, trailing characters
/// ignored. Nothing unless it is a positive 64-bit integer.
std::optional<std::int64_t> parsePrNumber(std::string_view text);

}  // namespace orvak::agent
