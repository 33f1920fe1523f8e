/*
 * Turns a chat message into an event by testing the start of its trimmed text and taking what
 * follows as the request.
 */
#include "dispatcher/chat_request.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::dispatcher {

std::optional<WakeupEvent> chatRequest(const std::string& roomId, const std::string& sender,
                                       const std::string& text) {
    const std::string trimmed = trimSpace(text);
    // substr clamps the length, so a text shorter than the prefix gives a shorter head, which does
    // not match.
    const std::string_view head = std::string_view(trimmed).substr(0, kMatrixCommandPrefix.size());
    if (!equalFoldAscii(head, kMatrixCommandPrefix)) {
        return std::nullopt;
    }
    // The prefix matched in full, so the offset lies within the text and substr cannot throw.
    // "!Claude  fix it" leaves "fix it".
    std::string request = trimSpace(std::string_view(trimmed).substr(kMatrixCommandPrefix.size()));
    if (request.empty()) {
        request = kDefaultIntent;
    }
    WakeupEvent event;
    event.Event = kEventMatrixMessage;
    event.Title = fmt::format("Matrix message from {}", sender);
    event.User = sender;
    event.Comment = std::move(request);
    event.MatrixRoomID = roomId;
    event.MatrixSource = true;
    return event;
}

}  // namespace orvak::dispatcher
