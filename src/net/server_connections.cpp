/*
 * Keeps the open connections in one list under one mutex: their owners move them from phase to
 * phase, while a sweep, a new arrival or a stop picks which to cut. A cut only shuts the socket
 * down and marks the entry, which stays listed until its owner calls release(). The owner notices
 * through its failing socket operation or a false from enter().
 */
#include "net/server_connections.h"

#include <sys/socket.h>

#include <algorithm>

#include "net/server_socket.h"

namespace orvak::net::detail {

void ConnectionTable::setCap(std::size_t cap) {
    std::lock_guard lock(mu_);
    cap_ = cap;
}

std::optional<ConnectionTable::Slot> ConnectionTable::admit(int fd,
                                                            std::chrono::milliseconds idleLimit) {
    std::lock_guard lock(mu_);
    if (stopping_) {
        return std::nullopt;
    }
    // The entry cut here leaves only at its release(), so the list can briefly exceed the cap:
    // with a cap of 2 and two idle connections, the newcomer becomes the third entry.
    if (entries_.size() >= cap_ && !makeRoomLocked()) {
        return std::nullopt;  // every connection runs a handler or writes an answer
    }
    Entry entry;
    entry.fd = fd;
    entry.deadline = Clock::now() + idleLimit;
    entries_.push_back(entry);
    return std::prev(entries_.end());
}

bool ConnectionTable::enter(Slot slot, Phase phase, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    // Recorded even when the result is false, so a last answer during a stop still has a time
    // limit.
    slot->phase = phase;
    slot->answerUnconfirmed = false;
    slot->deadline = phase == Phase::Handling || phase == Phase::Streaming
                         ? Clock::time_point::max()
                         : Clock::now() + limit;
    return !stopping_ && !slot->cut;
}

bool ConnectionTable::enterIdleAfterAnswer(Slot slot, std::chrono::milliseconds idleLimit,
                                           std::chrono::milliseconds answerLimit) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    slot->phase = Phase::Idle;
    slot->answerUnconfirmed = true;
    slot->idleDeadline = now + idleLimit;
    slot->answerDeadline = now + answerLimit;
    slot->deadline = std::min(slot->idleDeadline, slot->answerDeadline);
    return !stopping_ && !slot->cut;
}

bool ConnectionTable::wasCut(Slot slot) {
    std::lock_guard lock(mu_);
    return slot->cut;
}

bool ConnectionTable::stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
}

void ConnectionTable::release(Slot slot) {
    std::lock_guard lock(mu_);
    entries_.erase(slot);
    if (entries_.empty()) {
        emptied_.notify_all();
    }
}

void ConnectionTable::cutOverdue() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (auto& entry : entries_) {
        if (entry.deadline < now && !keepsAfterAnswerCheck(entry, now)) {
            cutLocked(entry);
        }
    }
}

bool ConnectionTable::keepsAfterAnswerCheck(Entry& entry, Clock::time_point now) {
    if (!entry.answerUnconfirmed || entry.cut) {
        return false;
    }
    if (unsentBytes(entry.fd) == 0) {
        entry.answerUnconfirmed = false;
        // With limits of 10 s idle and 30 s answer, the first look comes after 10 s: an answer
        // taken in by then brings back the 10 s deadline, already past, and the connection is cut;
        // one still unsent gets until 30 s.
        entry.deadline = entry.idleDeadline;
    } else {
        entry.deadline = entry.answerDeadline;
    }
    return entry.deadline >= now;
}

void ConnectionTable::stop(bool all) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& entry : entries_) {
        // Handlers and answers under way may finish; enter() then tells their connections to take
        // no further request.
        if (all || entry.phase == Phase::Idle || entry.phase == Phase::Receiving ||
            entry.phase == Phase::Streaming) {
            cutLocked(entry);
        }
    }
}

bool ConnectionTable::waitEmpty(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return emptied_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

// Cuts the oldest idle connection, else the oldest one still sending its request, to make room
// for a new one; false when there is none.
bool ConnectionTable::makeRoomLocked() {
    // Oldest means admitted first, not idle longest. Entries already cut are passed over, so each
    // newcomer costs a different connection.
    for (const Phase phase : {Phase::Idle, Phase::Receiving}) {
        for (auto& entry : entries_) {
            if (!entry.cut && entry.phase == phase) {
                cutLocked(entry);
                return true;
            }
        }
    }
    return false;
}

// The socket stays open (its connection closes it after release): the descriptor cannot be
// reused by another connection while the table still holds it.
void ConnectionTable::cutLocked(Entry& entry) {
    if (!entry.cut) {
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.cut = true;
    }
}

}  // namespace orvak::net::detail
