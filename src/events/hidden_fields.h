#pragma once
// The cleaning of removeHiddenText applied to the fields of events and notifications that carry
// what people wrote: an event's title and comment, a notification's intent, title and comment.

#include <string>
#include <string_view>

#include "events/hidden_text.h"
#include "events/wakeup_event.h"

namespace orvak::events {

/// Cleans the Title and Comment of `event` in place; what was removed from both.
HiddenText removeHiddenText(WakeupEvent& event);

/// A notification body after cleaning and what was removed from it.
struct CleanedNotification {
    std::string body;
    HiddenText removed;
};

/// `body`, one JSON document, with the string values of its top-level keys "intent", "title" and
/// "comment" (any ASCII letter case) cleaned. The values are decoded before cleaning, so that a
/// character written as a \u escape is found; a cleaned value is written back in place with
/// json::write's escapes, and every other byte of the body stays as it is. `body` itself when
/// nothing was removed or it is not a JSON object.
CleanedNotification removeHiddenTextFromNotification(std::string_view body);

}  // namespace orvak::events
