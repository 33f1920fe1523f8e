/*
 * Finds the address to advertise: a value in ORVAK_ADVERTISE_ADDR is taken verbatim and ends the
 * search, otherwise the interfaces are listed and firstLanAddress walks them in order. Addresses
 * found that way are parsed by inet_pton and written back by dotted, so they come out as plain
 * dotted-decimal IPv4 whichever family they were listed under.
 */
#include "shell/lan_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

#include "shell/env.h"

namespace orvak::shell {
namespace {

std::string dotted(const unsigned char* bytes) {
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, bytes, text.data(), text.size());
    return text.data();
}

// The IPv4 address written in `text`, unless it is a loopback address.
std::optional<std::string> usableIPv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    // The parsed address is in network byte order, so byte 0 is the first octet on any host; 127
    // there covers the whole loopback block.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    if (bytes[0] == 127) {
        return std::nullopt;
    }
    return dotted(bytes);
}

// The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), unless loopback.
std::optional<std::string> usableMappedIPv4(const std::string& text) {
    std::string plain = text.substr(0, text.find('%'));  // a zone never belongs to a mapped address
    in6_addr address{};
    // A difference in size means that a zone was cut off.
    if (plain.size() != text.size() || ::inet_pton(AF_INET6, plain.c_str(), &address) != 1) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
            return std::nullopt;
        }
    }
    // Ten zero bytes and two of 0xFF mark a mapped address; its IPv4 octets are bytes 12 to 15, so
    // byte 12 gets the loopback test.
    if (bytes[10] != 0xFF || bytes[11] != 0xFF || bytes[12] == 127) {
        return std::nullopt;
    }
    return dotted(bytes + 12);
}

}  // namespace

std::optional<std::string> firstLanAddress(const std::vector<sys::NetworkInterface>& interfaces) {
    for (const auto& interface : interfaces) {
        if (!interface.up || interface.loopback) {
            continue;
        }
        for (const auto& text : interface.ipv4Addresses) {
            if (auto address = usableIPv4(text)) {
                return address;
            }
        }
        // Reached only when no IPv4 text of this interface was usable; a mapped address here still
        // wins over an IPv4 address of a later interface.
        for (const auto& text : interface.ipv6Addresses) {
            if (auto address = usableMappedIPv4(text)) {
                return address;
            }
        }
    }
    return std::nullopt;
}

Result<std::string> lanIP() {
    if (auto advertised = envValue("ORVAK_ADVERTISE_ADDR")) {
        return *advertised;
    }
    auto interfaces = sys::listNetworkInterfaces();
    if (!interfaces) {
        return fail(interfaces.error());
    }
    if (auto address = firstLanAddress(*interfaces)) {
        return *address;
    }
    return fail("no non-loopback IPv4 address found");
}

}  // namespace orvak::shell
