#pragma once
// The wakeup event the relay POSTs to registered listeners.

#include <cstdint>
#include <string>

namespace orvak::relay {

/// One forge event as listeners receive it; fields in the order they are written.
struct WakeupEvent {
    std::string Event;
    std::string Repo;
    int64_t Issue = 0;
    std::string Title;
    std::string User;
    std::string Comment;
    std::string Branch;
    std::string Status;
    std::string MatrixRoomID;
    bool MatrixSource = false;
};

/// The compact JSON text of `event`: `event` and `repo` always, every other field only when it is
/// not empty, 0 or false; no trailing newline.
std::string writeWakeupEvent(const WakeupEvent& event);

}  // namespace orvak::relay
