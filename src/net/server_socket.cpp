#include "net/server_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace orvak::net::detail {

int unsentBytes(int fd) {
#if defined(SIOCOUTQNSD)
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) {
        return unsent;
    }
#else
    (void)fd;
#endif
    return 0;
}

bool stillConnected(int fd) {
#if defined(TCP_INFO)
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
        return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
    }
#else
    (void)fd;
#endif
    return true;
}

bool isWritable(int fd) {
    pollfd check{fd, POLLOUT, 0};
    return ::poll(&check, 1, 0) == 1 && (check.revents & POLLOUT) != 0;
}

void awaitAllSent(int fd, bool on) {
#if defined(TCP_NOTSENT_LOWAT)
    const int lowWater = on ? 1 : 0;  // 0: the system's default
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
#else
    (void)fd;
    (void)on;
#endif
}

}  // namespace orvak::net::detail
