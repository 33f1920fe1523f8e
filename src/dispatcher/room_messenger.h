#pragma once
// How the dispatcher tells a chat request's room what became of the request when nobody else
// will: through the dispatcher's own chat account.

#include <string>
#include <utility>

#include "base/result.h"

namespace orvak::dispatcher {

/// Sends a text message to a chat room.
class RoomMessenger {
public:
    virtual ~RoomMessenger() = default;

    /// Posts `text` to the room `roomId`.
    virtual Result<void> sendRoomMessage(const std::string& roomId,
                                         const std::string& text) const = 0;
};

/// A RoomMessenger on a Matrix homeserver, as the account of `token`.
class MatrixRoomMessenger final : public RoomMessenger {
public:
    MatrixRoomMessenger(std::string homeserver, std::string token)
        : homeserver_(std::move(homeserver)), token_(std::move(token)) {}

    /// Sends an m.text message (errors as matrix::matrixSendMessage reports them).
    Result<void> sendRoomMessage(const std::string& roomId, const std::string& text) const override;

private:
    const std::string homeserver_;
    const std::string token_;
};

}  // namespace orvak::dispatcher
