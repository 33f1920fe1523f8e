#pragma once
// Enumeration of the host's network interfaces and their addresses.

#include <string>
#include <vector>

#include "base/result.h"

namespace orvak::sys {

/// One network interface with its addresses as text ("192.168.1.5", "fe80::1").
struct NetworkInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> ipv4Addresses;
    std::vector<std::string> ipv6Addresses;
};

/// The host's interfaces in the order the platform reports them (first appearance of each name).
/// Failure reads "route ip+net: <reason>".
Result<std::vector<NetworkInterface>> listNetworkInterfaces();

}  // namespace orvak::sys
