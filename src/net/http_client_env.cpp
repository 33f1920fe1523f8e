// Trust and proxy settings of the HTTP client, read from the environment on every request.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "base/text.h"
#include "net/http_client_internal.h"

namespace orvak::net::detail {
namespace {

std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The first of the variables that is set and not empty (Go reads the upper-case name first).
std::string firstEnvValue(const char* upper, const char* lower) {
    std::string value = envValue(upper);
    return value.empty() ? envValue(lower) : value;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    if (equalFoldAscii(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

TransportSettings transportSettingsFor(const UrlParts& url) {
    TransportSettings settings;
    settings.caFile = envValue("SSL_CERT_FILE");
    settings.caDir = envValue("SSL_CERT_DIR");
    if (isLoopbackHost(url.host)) return settings;
    settings.proxy = url.scheme == "https" ? firstEnvValue("HTTPS_PROXY", "https_proxy")
                                           : firstEnvValue("HTTP_PROXY", "http_proxy");
    if (!settings.proxy.empty()) settings.noProxy = firstEnvValue("NO_PROXY", "no_proxy");
    return settings;
}

}  // namespace orvak::net::detail
