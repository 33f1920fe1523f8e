#pragma once
// Chat messages as requests: which messages the dispatcher's Matrix loop takes, and the event
// each one becomes.

#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/event.h"

namespace orvak::dispatcher {

/// The prefix that marks a chat message as a request (compared without regard to letter case).
inline constexpr std::string_view kMatrixCommandPrefix = "!claude";

/// The request a chat message makes, or nothing when its trimmed text does not start with
/// "!claude": a matrix_message event from `sender` in `roomId` whose comment is the rest of the
/// text, trimmed, or the default intent when that is empty.
std::optional<WakeupEvent> chatRequest(const std::string& roomId, const std::string& sender,
                                       const std::string& text);

}  // namespace orvak::dispatcher
