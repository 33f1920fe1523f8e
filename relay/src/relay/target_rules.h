#pragma once
// Where the relay may deliver: registered URLs whose host is written as an address of a
// link-local, unspecified or multicast range (cloud metadata services, "any address", groups) are
// refused unless the operator lists the range. Host names are not resolved here; deliveries never
// follow a redirect.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvak::relay {

/// An address range, IPv4 addresses kept in their IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct AddressRange {
    std::array<std::uint8_t, 16> address{};
    int prefixBits = 0;  // of the 128-bit form

    /// Whether `address` (16 bytes, IPv4-mapped for IPv4) lies in the range.
    bool contains(const std::array<std::uint8_t, 16>& candidate) const;
};

/// Reads "a.b.c.d/n" (n 0..32), "x:y::z/n" (n 0..128) or a single address without a prefix. The
/// error names the text.
Result<AddressRange> parseAddressRange(std::string_view text);

/// The 16-byte form of a host written as an address: an IPv6 address, or an IPv4 one in any form
/// the system's resolver reads as one ("10.0.0.1", "0", "0x7f.1"); nothing for a host name.
std::optional<std::array<std::uint8_t, 16>> hostAddress(std::string_view host);

/// The destinations a registration may name.
class TargetRules {
public:
    /// Refuses the built-in ranges except where `allowed` lists them.
    explicit TargetRules(std::vector<AddressRange> allowed = {}) : allowed_(std::move(allowed)) {}

    /// Why the relay refuses to deliver to `host` ("a link-local address", ...), or "" when it
    /// does not.
    std::string refusal(std::string_view host) const;

private:
    std::vector<AddressRange> allowed_;
};

}  // namespace orvak::relay
