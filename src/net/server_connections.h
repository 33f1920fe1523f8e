#pragma once
// Admission and time limits of the server's open connections: the cap on open connections (making
// room by closing the oldest idle one), the deadline of each connection's current phase, and the
// stop of the whole set. A connection is cut by shutting its socket down, which ends whatever
// operation its I/O thread has under way on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace orvak::net::detail {

/// What a connection is doing, each with its own time limit.
enum class Phase {
    Idle,       // waiting for the next request
    Receiving,  // reading a request's header and body
    Handling,   // its handler runs (no limit)
    Writing,    // its answer goes out
    Closing,    // lingering after the last answer
    Streaming,  // a streaming answer waits for more to write (no limit; cut by any stop)
};

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        int fd = -1;
        Phase phase = Phase::Idle;
        Clock::time_point deadline;
        bool cut = false;  // its socket was shut down by the table
        // Idle after an answer left with the socket, not yet known to be taken in by the peer:
        // looked at once `deadline` passes. Taken in, the connection stays until `idleDeadline`;
        // still not taken in at `answerDeadline`, it is cut.
        bool answerUnconfirmed = false;
        Clock::time_point idleDeadline;
        Clock::time_point answerDeadline;
    };
    using Slot = std::list<Entry>::iterator;

    /// At most `cap` open connections.
    explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

    void setCap(std::size_t cap);

    /// Takes the connection on socket `fd` in as idle for `idleLimit`, first cutting the oldest
    /// idle connection (else the oldest one still sending its request) when the table is full;
    /// nothing when stopping or when every connection is busy with a handler or an answer.
    std::optional<Slot> admit(int fd, std::chrono::milliseconds idleLimit);

    /// Moves a connection to `phase` for `limit` from now (no limit for Handling and Streaming).
    /// False once the connection was cut or the table is stopping: it takes no further request.
    bool enter(Slot slot, Phase phase, std::chrono::milliseconds limit);

    /// Moves a connection to Idle for `idleLimit` right after its answer was left with the socket,
    /// without asking whether the peer has taken it in: the table asks only if the connection is
    /// still idle once the shorter of the two limits has passed, and cuts it then when the answer
    /// is still not taken in `answerLimit` after it was left. A connection that waits for its next
    /// request thus costs nothing more per answer, and a peer that reads nothing is still cut.
    /// False, as enter(), once the connection was cut or the table is stopping.
    bool enterIdleAfterAnswer(Slot slot, std::chrono::milliseconds idleLimit,
                              std::chrono::milliseconds answerLimit);

    /// True once the connection was cut.
    bool wasCut(Slot slot);

    /// True once the table is stopping: no connection starts another request.
    bool stopping();

    /// Forgets a connection whose socket is about to be closed.
    void release(Slot slot);

    /// Cuts every connection whose phase has outlasted its limit (an idle one whose answer the peer
    /// has taken in meanwhile gets the rest of its idle limit instead).
    void cutOverdue();

    /// Stops taking connections and requests; cuts the idle connections, those still sending a
    /// request and the streaming answers waiting for more, or every connection when `all`.
    void stop(bool all);

    /// Waits until no connection is open, at most until `deadline`; true when none is.
    bool waitEmpty(Clock::time_point deadline);

private:
    bool makeRoomLocked();
    // For an overdue idle connection whose answer was unconfirmed: whether it may stay (its
    // deadline moved on).
    static bool keepsAfterAnswerCheck(Entry& entry, Clock::time_point now);
    static void cutLocked(Entry& entry);

    std::size_t cap_;
    std::mutex mu_;
    std::condition_variable emptied_;
    std::list<Entry> entries_;  // oldest first; guarded by mu_
    bool stopping_ = false;     // guarded by mu_
};

}  // namespace orvak::net::detail
