/*
 * Lets the kernel pick an unused TCP port by binding a short-lived socket, and reports the number.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvak::testing {

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("freePort: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed `address` asks for port 0; getsockname then overwrites it with the port the
    // kernel assigned.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // Thrown after the close, so a failure leaks no descriptor.
    if (!bound) throw std::runtime_error("freePort: bind failed");
    return ntohs(address.sin_port);
}

}  // namespace orvak::testing
