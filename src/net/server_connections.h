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
    /// Moving to Receiving fails (false) once the connection was cut or the table is stopping.
    bool enter(Slot slot, Phase phase, std::chrono::milliseconds limit);

    /// True once the connection was cut.
    bool wasCut(Slot slot);

    /// True once the table is stopping: no connection starts another request.
    bool stopping();

    /// Forgets a connection whose socket is about to be closed.
    void release(Slot slot);

    /// Cuts every connection whose phase has outlasted its limit.
    void cutOverdue();

    /// Stops taking connections and requests; cuts the idle connections, those still sending a
    /// request and the streaming answers waiting for more, or every connection when `all`.
    void stop(bool all);

    /// Waits until no connection is open, at most until `deadline`; true when none is.
    bool waitEmpty(Clock::time_point deadline);

private:
    bool makeRoomLocked();
    static void cutLocked(Entry& entry);

    std::size_t cap_;
    std::mutex mu_;
    std::condition_variable emptied_;
    std::list<Entry> entries_;  // oldest first; guarded by mu_
    bool stopping_ = false;     // guarded by mu_
};

}  // namespace orvak::net::detail
