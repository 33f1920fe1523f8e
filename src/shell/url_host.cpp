/*
 * Extracts the host name from a URL and rejects text that is not well formed. The fragment is cut
 * off first, then the scheme and the query; what follows "//" up to the next slash is the
 * authority, whose user part is checked and dropped. The port and brackets come off last, after
 * decoding. An empty result means a valid URL without a host, while no result means a malformed
 * one.
 */
#include "shell/url_host.h"

#include <algorithm>

namespace orvak::shell {
namespace {

enum class Part { Host, Zone, UserPassword, Path, Fragment };

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only with a byte that isHex accepts. Setting bit 0x20 lowers a letter, so 'F' becomes 'f'
// and gives 5 + 10 = 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// Whether an ASCII byte would have to be escaped in a host name (so may not appear in one).
bool notAllowedInHost(unsigned char c) {
    if (isAlnum(static_cast<char>(c))) {
        return false;
    }
    constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~";
    return allowed.find(static_cast<char>(c)) == std::string_view::npos;
}

// Decodes the percent-escapes of `s`; nothing when an escape is malformed or, in a host or zone,
// a character is not allowed there.
std::optional<std::string> unescape(std::string_view s, Part part) {
    const bool hostLike = part == Part::Host || part == Part::Zone;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Two digits must follow the percent sign: "%4" has size 2 and fails at i = 0, as 0 +
            // 2 >= 2.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                return std::nullopt;
            }
            const int value = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
            const bool isPercent25 = s.substr(i, 3) == "%25";
            // A first digit below 8 means an ASCII byte, which a host must spell out: "%41" is
            // refused, "%C3%A9" is decoded, and "%25" is the one exception.
            if (part == Part::Host && hexValue(s[i + 1]) < 8 && !isPercent25) {
                return std::nullopt;
            }
            // A zone is looser than a host: it may escape a space, a percent sign, non-ASCII bytes
            // and characters a host allows. "%41" passes here, while "%2F" fails because a slash
            // is not allowed.
            if (part == Part::Zone && !isPercent25 && value != ' ' && value < 0x80 &&
                notAllowedInHost(static_cast<unsigned char>(value))) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(value));
            i += 3;
            continue;
        }
        // Unescaped bytes from 0x80 up pass through, so a host may hold raw UTF-8.
        if (hostLike && c < 0x80 && notAllowedInHost(c)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    // A lone ":" passes too, since all_of is true for an empty range.
    return port[0] == ':' &&
           std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
    // The percent sign is let through here; whether its escapes are well formed is checked by the
    // caller with unescape.
    constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return isAlnum(c) || allowed.find(c) != std::string_view::npos;
    });
}

std::optional<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // In brackets the colons belong to the address, so a port is looked for only after the
        // closing bracket.
        const auto close = host.rfind(']');
        if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) {
            return std::nullopt;
        }
        // "%25" starts the zone, and the three pieces follow different escape rules.
        // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80", and gives
        // "[fe80::1%eth0]:80".
        const auto zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto a = unescape(host.substr(0, zone), Part::Host);
            auto b = unescape(host.substr(zone, close - zone), Part::Zone);
            auto c = unescape(host.substr(close), Part::Host);
            if (!a || !b || !c) {
                return std::nullopt;
            }
            return *a + *b + *c;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon))) {
            return std::nullopt;
        }
    }
    return unescape(host, Part::Host);
}

std::optional<std::string> parseAuthority(std::string_view authority) {
    // The last '@' separates the user part, so an '@' inside a password stays out of the host.
    const auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host || at == std::string_view::npos) {
        return host;
    }
    const std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
        return std::nullopt;
    }
    const auto colon = userinfo.find(':');
    // The decoded user and password are discarded; only a malformed escape matters. Without a
    // colon, substr takes the whole user part as the name.
    if (!unescape(userinfo.substr(0, colon), Part::UserPassword)) {
        return std::nullopt;
    }
    if (colon != std::string_view::npos &&
        !unescape(userinfo.substr(colon + 1), Part::UserPassword)) {
        return std::nullopt;
    }
    return host;
}

// Splits off the scheme; nothing when the text starts with ':'.
std::optional<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme must start with a letter, so "3host:80" is handed back whole, without a
            // scheme.
            if (i == 0) {
                return std::pair{std::string_view{}, url};
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return std::nullopt;
            }
            return std::pair{url.substr(0, i), url.substr(i + 1)};
        }
        // Any other character, such as '/' or '_', ends the search: the text has no scheme.
        break;
    }
    return std::pair{std::string_view{}, url};
}

// Host name without port and IPv6 brackets.
std::string hostnameOf(std::string_view host) {
    // For "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut. The
    // port must go before the brackets, which are recognised only at both ends.
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

}  // namespace

std::optional<std::string> urlHostname(std::string_view url) {
    // Cut first, so that a '?', '/' or ':' in the fragment cannot be taken for part of the URL;
    // the control character check below does not see it either.
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        if (!unescape(url.substr(hash + 1), Part::Fragment)) {
            return std::nullopt;
        }
        url = url.substr(0, hash);
    }
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::nullopt;
    }
    if (url == "*") {
        return std::string();
    }
    const auto scheme = splitScheme(url);
    if (!scheme) {
        return std::nullopt;
    }
    const bool hasScheme = !scheme->first.empty();
    std::string_view rest = scheme->second;
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
        rest.remove_suffix(1);
    } else {
        rest = rest.substr(0, rest.find('?'));
    }
    if (rest.empty() || rest[0] != '/') {
        if (hasScheme) {
            return std::string();  // opaque: "mailto:x", "host:3000"
        }
        // Without a scheme, a colon in the first path segment is ambiguous, so "3host:80" is
        // refused while "a/b:c" passes as a relative path.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::string host;
    if ((hasScheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        auto parsed = parseAuthority(authority);
        if (!parsed) {
            return std::nullopt;
        }
        host = std::move(*parsed);
    }
    // The path is decoded only to reject malformed escapes; the result is not kept.
    if (!unescape(rest, Part::Path)) {
        return std::nullopt;
    }
    return hostnameOf(host);
}

}  // namespace orvak::shell
