#pragma once
// Pieces of the HTTP client shared by its translation units; not part of the module's interface.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/result.h"
#include "net/http_client.h"

namespace orvak::net::detail {

/// Scheme, host name and port of an absolute URL (host lower-cased, IPv6 without brackets; the
/// scheme's default port when none is given).
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;

    /// Whether both name the same origin (scheme, host and port).
    bool sameOrigin(const UrlParts& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

/// Splits an absolute URL; the error is the reason only (e.g. "unsupported protocol scheme").
Result<UrlParts> parseUrl(const std::string& url);

/// Whether `host` is localhost or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

/// Trust and proxy settings for one request, taken from the environment.
struct TransportSettings {
    std::string caFile;   ///< SSL_CERT_FILE, or "" for the built-in default
    std::string caDir;    ///< SSL_CERT_DIR, or "" for the built-in default
    std::string proxy;    ///< "" = connect directly
    std::string noProxy;  ///< hosts excluded from `proxy`
};

/// Reads the settings for a request to `url` (proxy chosen by its scheme; none for loopback).
TransportSettings transportSettingsFor(const UrlParts& url);

/// One exchange on the wire, without following redirects.
struct Exchange {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::string body;
    bool hasBody = false;
    std::optional<std::pair<std::string, std::string>> basicAuth;
    std::size_t bodyLimit = 0;  ///< zero: no cap
    bool cutLongBody = false;   ///< keep the answer with its body cut at bodyLimit
};

/// The answer to one exchange and, for a redirect, the absolute URL its Location points to.
struct ExchangeResult {
    HttpResponse response;
    std::string redirectUrl;
};

/// The reason given when a call ends because its stop signal was requested.
inline constexpr const char* kCanceledReason = "request canceled";

/// A libcurl handle kept from one exchange to the next, so that the connections it opened serve
/// the later exchanges (at most `most` stay open, the least recently used closed beyond). For one
/// thread at a time.
struct KeptConnections {
    explicit KeptConnections(std::size_t keep) : most(keep) {}
    /// Closes the handle and its connections.
    ~KeptConnections();
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    const std::size_t most;
    void* handle = nullptr;  // the libcurl handle, made by the first exchange
    void* multi = nullptr;   // the multi handle of stoppable exchanges, which holds their
                             // connections (made by the first one)
};

/// Performs one exchange within `limit` (nullopt = no limit), given up soon after `stop` (when not
/// null) is requested, on the handle of `kept` when given (else on a handle of its own). The error
/// text is libcurl's detailed reason, without method or URL, with its kind (Timeout, Canceled,
/// TooLarge for a body over `exchange.bodyLimit`, else Network).
Result<ExchangeResult> performExchange(const Exchange& exchange, const TransportSettings& settings,
                                       std::optional<std::chrono::milliseconds> limit,
                                       const StopSignal* stop = nullptr,
                                       KeptConnections* kept = nullptr);

}  // namespace orvak::net::detail
