#pragma once
// `dispatcher status`'s picture of a dispatcher in the terminal: the status report (GET /status)
// as tables, durations in words.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvak::dispatcher {

/// The report `status` (statusJson's form, as a dispatcher sent it) as text: a summary line, then
/// the slots, the queue and the recent activity as tables. Every text from the dispatcher passes
/// the terminal-safe filter. With `colour`, states are coloured (busy yellow, free green, lost
/// red) and headings bold. Fails with "unexpected status document: {}" when a field has another
/// type than expected.
Result<std::string> renderStatusText(const nlohmann::json& status, bool colour);

}  // namespace orvak::dispatcher
