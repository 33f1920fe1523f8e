/*
 * Turns the flat list from getifaddrs, which has an entry per address, into one record per
 * interface name. Each entry is matched to its record by name, adds its flags, and then adds its
 * address if it is IPv4 or IPv6. Entries of other families still make the interface appear, even
 * with no addresses.
 */
#include "sys/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sys/os_error.h"

namespace orvak::sys {

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return fail("route ip+net: {}", errnoText(errno));
    }
    // Frees the list on every return path. The entries point into it, so names and addresses are
    // copied out as strings.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // An interface eth0 with one IPv4 and two IPv6 addresses appears at least three times but
        // must yield a single record.
        auto found =
            std::find_if(interfaces.begin(), interfaces.end(),
                         [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
        if (found == interfaces.end()) {
            NetworkInterface added;
            added.name = entry->ifa_name;
            interfaces.push_back(std::move(added));
            // push_back may reallocate the vector and invalidate `found`, so it is taken afresh.
            found = std::prev(interfaces.end());
        }
        found->up = found->up || (entry->ifa_flags & IFF_UP) != 0;
        found->loopback = found->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // An interface can be reported without an address; its name and flags are already recorded
        // by now.
        if (entry->ifa_addr == nullptr) continue;
        // The IPv6 length is also enough for IPv4 text. inet_ntop writes the bare address, so a
        // link-local one carries no "%eth0" scope suffix.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
                found->ipv4Addresses.emplace_back(text);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) != nullptr) {
                found->ipv6Addresses.emplace_back(text);
            }
        }
    }
    return interfaces;
}

}  // namespace orvak::sys
