/*
 * Posts the text through matrix::matrixSendMessage with the stored homeserver and token, passing
 * its error on and dropping the value of a success.
 */
#include "dispatcher/room_messenger.h"

#include "matrix/messages.h"

namespace orvak::dispatcher {

Result<void> MatrixRoomMessenger::sendRoomMessage(const std::string& roomId,
                                                  const std::string& text) const {
    auto sent = matrix::matrixSendMessage(homeserver_, token_, roomId, text);
    if (!sent) return fail(sent.error());
    return ok();
}

}  // namespace orvak::dispatcher
