#pragma once
// The host's LAN address, which long-running listeners put into the URL they register with the
// webhook relay.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sys/interfaces.h"

namespace orvak::shell {

/// The address to advertise: ORVAK_ADVERTISE_ADDR when set and not empty, else the first IPv4
/// address (or IPv4-mapped IPv6 address) that is not a loopback address, of the first interface
/// that is up and not a loopback interface, in the platform's order. Fails with the platform's
/// error when interfaces cannot be listed, or "no non-loopback IPv4 address found".
Result<std::string> lanIP();

/// The address lanIP picks from `interfaces` (dotted-decimal), or nothing.
std::optional<std::string> firstLanAddress(const std::vector<sys::NetworkInterface>& interfaces);

}  // namespace orvak::shell
