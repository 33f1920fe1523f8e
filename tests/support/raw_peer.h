#pragma once
// A TCP server on 127.0.0.1 that misbehaves on purpose, for tests of the client's bounds: it
// either accepts connections and never answers, or answers 200 with a body that never ends.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sys/unique_fd.h"

namespace orvak::testing {

class RawPeer {
public:
    enum class Behaviour {
        /// Accepts, reads what the client sends and never writes a byte.
        NeverAnswers,
        /// Answers "200 OK" without a length and then sends body bytes until the client hangs up
        /// (or 1 GiB has gone out).
        EndlessBody,
    };

    /// Starts listening on 127.0.0.1 port 0 and serving on a thread of its own. Throws
    /// std::runtime_error when it cannot listen.
    explicit RawPeer(Behaviour behaviour);
    /// Stops serving within about 50 ms, closes every connection and joins the thread.
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string url() const;
    /// How many connections it accepted so far.
    int connections() const { return accepted_.load(); }

private:
    void serve();

    const Behaviour behaviour_;
    sys::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;  // last: started once the listener is set
};

}  // namespace orvak::testing
