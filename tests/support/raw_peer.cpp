/*
 * Serves all connections from one background thread that runs a poll loop over non-blocking
 * sockets. The constructor opens the listener and starts the thread; the loop accepts clients,
 * reads their first bytes and, for the endless answer, keeps writing whenever a socket has room.
 * Connections live inside the loop, so only the stop flag and the accept counter are shared with
 * the test's thread while it runs, and both are atomic.
 */
#include "support/raw_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace orvak::testing {
namespace {

// Bounds how long an idle loop takes to notice the stop flag.
constexpr int kPollMs = 50;
constexpr std::size_t kMostBodyBytes = std::size_t{1} << 30;

// One accepted connection and how far its answer has got.
struct RawConnection {
    sys::UniqueFd fd;
    bool answering = false;  // the request arrived: the endless answer is being written
    std::size_t sent = 0;
};

}  // namespace

RawPeer::RawPeer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // If an earlier step throws, no thread exists yet that would need joining.
    thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
    // The flag has to be set before the join, or serve() would not return; the join keeps the
    // members alive while the thread still uses them.
    stopping_.store(true);
    thread_.join();
}

std::string RawPeer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RawPeer::serve() {
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    const std::string chunk(64 * 1024, ' ');
    std::vector<RawConnection> connections;
    while (!stopping_.load()) {
        // Rebuilt on every pass: entry 0 is the listener and entry i belongs to connections[i -
        // 1].
        std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
        for (const auto& connection : connections) {
            const short events = connection.answering ? POLLOUT : POLLIN;
            watched.push_back({connection.fd.get(), events, 0});
        }
        if (::poll(watched.data(), watched.size(), kPollMs) <= 0) continue;
        if ((watched[0].revents & POLLIN) != 0) {
            sys::UniqueFd accepted(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted) {
                ++accepted_;
                connections.push_back({std::move(accepted), false, 0});
            }
        }
        // A connection accepted in this pass has no entry in `watched` yet, so it waits for the
        // next one.
        for (std::size_t i = 1; i < watched.size(); ++i) {
            RawConnection& connection = connections[i - 1];
            if (watched[i].revents == 0) continue;
            if (!connection.answering) {
                char buffer[4096];
                const ssize_t n = ::read(connection.fd.get(), buffer, sizeof buffer);
                // Zero means the client hung up. EAGAIN and EINTR are passing conditions and keep
                // the connection open.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    connection.fd.reset();
                } else if (n > 0 && behaviour_ == Behaviour::EndlessBody) {
                    // Whatever arrives first counts as the request; it is not parsed.
                    connection.answering = true;
                    (void)::send(connection.fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
                }
                continue;
            }
            const ssize_t n = ::send(connection.fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) connection.sent += static_cast<std::size_t>(n);
            // The limit is tested after adding, so the total can pass 1 GiB by at most one 64 KiB
            // chunk.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || connection.sent > kMostBodyBytes) {
                connection.fd.reset();
            }
        }
        // Erasing waits until the loop is done, because removing an entry earlier would break the
        // index pairing with `watched`.
        std::erase_if(connections, [](const RawConnection& c) { return !c.fd; });
    }
}

}  // namespace orvak::testing
