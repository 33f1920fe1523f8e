#include "dispatcher/chat_request.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::dispatcher {

std::optional<WakeupEvent> chatRequest(const std::string& roomId, const std::string& sender,
                                       const std::string& text) {
    const std::string trimmed = trimSpace(text);
    const std::string_view head = std::string_view(trimmed).substr(0, matrixCommandPrefix.size());
    if (!equalFoldAscii(head, matrixCommandPrefix)) {
        return std::nullopt;
    }
    std::string request = trimSpace(std::string_view(trimmed).substr(matrixCommandPrefix.size()));
    if (request.empty()) {
        request = defaultIntent;
    }
    WakeupEvent event;
    event.Event = eventMatrixMessage;
    event.Title = fmt::format("Matrix message from {}", sender);
    event.User = sender;
    event.Comment = std::move(request);
    event.MatrixRoomID = roomId;
    event.MatrixSource = true;
    return event;
}

}  // namespace orvak::dispatcher
