#pragma once
// The dispatcher's answer to a slot it does not know, in the words a user reads: the slot asked
// for, the slots the dispatcher knows and the nearest of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::shell {

/// The body of the dispatcher's 404 to a slot it does not know:
/// {"error":"unknown slot","slot":"<asked>","known":["<name>",...]}.
std::string unknownSlotBody(std::string_view slot, const std::vector<std::string>& known);

/// The words of such a body:
///
///   unknown slot "orvak-slto-1"; the dispatcher knows orvak-slot-1, orvak-slot-2; did you mean
///   orvak-slot-1?
///   unknown slot "x"; the dispatcher knows orvak-slot-1
///   unknown slot "x"; the dispatcher knows no slots
///
/// Nothing when `body` is not such a record (an older dispatcher answers "unknown slot" as text).
std::optional<std::string> unknownSlotMessage(std::string_view body);

}  // namespace orvak::shell
