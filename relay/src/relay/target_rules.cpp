/*
 * Decides whether a delivery may go to a host, judging by the address the host text spells out.
 * IPv4 and IPv6 share one 16-byte form, with IPv4 placed under ::ffff:0:0/96, so a single prefix
 * comparison serves both families. The host and the ranges are parsed into that form, then allowed
 * ranges are tried before the built-in refused ones.
 */
#include "relay/target_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace orvak::relay {
namespace {

constexpr int kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

std::array<std::uint8_t, 16> mapped(const in_addr& v4) {
    std::array<std::uint8_t, 16> out{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4.s_addr, 4);
    return out;
}

// The ranges deliveries never go to unless allowed, with what they are called in the refusal.
struct RefusedRange {
    const char* text;
    const char* what;
};
constexpr RefusedRange kRefused[] = {
    {"0.0.0.0/8", "an unspecified address"},       {"::/128", "an unspecified address"},
    {"169.254.0.0/16", "a link-local address"},    {"fe80::/10", "a link-local address"},
    {"224.0.0.0/4", "a multicast address"},        {"ff00::/8", "a multicast address"},
    {"255.255.255.255/32", "a broadcast address"},
};

}  // namespace

bool AddressRange::contains(const std::array<std::uint8_t, 16>& candidate) const {
    // Counts down the prefix bits still to compare, eight per byte. For fe80::/10 the first byte
    // is compared whole; the second has 2 bits left, giving mask 0xc0, so fe80 through febf match.
    // A prefix of 0 matches every address.
    int bits = prefixBits;
    for (std::size_t i = 0; i < candidate.size() && bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((candidate[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 16>> hostAddress(std::string_view host) {
    // The C parsers need a terminated string, which a string_view does not promise.
    const std::string text(host);
    if (in6_addr v6{}; ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::array<std::uint8_t, 16> out{};
        std::memcpy(out.data(), &v6, out.size());
        return out;
    }
    // inet_aton reads every form the resolver takes for an address (shortened, octal, hex).
    if (in_addr v4{}; ::inet_aton(text.c_str(), &v4) != 0) return mapped(v4);
    return std::nullopt;
}

Result<AddressRange> parseAddressRange(std::string_view text) {
    const auto invalid = [&] {
        return fail("invalid address range {}: want address/prefix, e.g. 169.254.0.0/16",
                    quote(text));
    };
    const auto slash = text.find('/');
    // Without a slash, find gives npos and this takes the whole text; the prefix then stays at
    // full width, a single address.
    const std::string address(text.substr(0, slash));
    AddressRange range;
    bool v4 = false;
    if (in_addr a{}; ::inet_pton(AF_INET, address.c_str(), &a) == 1) {
        range.address = mapped(a);
        v4 = true;
    } else if (in6_addr a6{}; ::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        std::memcpy(range.address.data(), &a6, range.address.size());
    } else {
        return invalid();
    }
    const int maxBits = v4 ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // from_chars stops at the first character that is not a digit, so the end check rejects
        // text such as "16x".
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            bits < 0 || bits > maxBits) {
            return invalid();
        }
    }
    range.prefixBits = v4 ? kMappedPrefixBits + bits : bits;
    return range;
}

std::string TargetRules::refusal(std::string_view host) const {
    const auto address = hostAddress(host);
    if (!address) return "";
    // An allowed range wins over any refused range that overlaps it, whatever their prefix
    // lengths.
    for (const auto& allowed : allowed_) {
        if (allowed.contains(*address)) return "";
    }
    for (const auto& refused : kRefused) {
        const auto range = parseAddressRange(refused.text);
        if (range && range->contains(*address)) return refused.what;
    }
    return "";
}

}  // namespace orvak::relay
