#pragma once
// HTTP client on libcurl: one easy handle per request, safe to share between threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace orvak::net {

namespace detail {
struct KeptConnections;
class ConnectionPool;
}  // namespace detail

/// Header fields in sending/receiving order; names may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The largest answer body a call accepts unless its request says otherwise (16 MiB).
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{16} << 20;

/// How long a call may take to connect (each redirect's connection too) at the most.
inline constexpr std::chrono::seconds kConnectLimit{10};

/// One request. An empty method means GET; a body may accompany any method (DELETE too).
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    /// User name and password for HTTP Basic authentication.
    std::optional<std::pair<std::string, std::string>> basicAuth;
    /// Names of further headers that carry credentials (any case): like Authorization and
    /// cookies, they are not sent on to another origin that a redirect leads to.
    std::vector<std::string> credentialHeaders;
    /// The time limit of this call as a whole; zero means the client's.
    std::chrono::milliseconds timeout{0};
    /// The largest answer body accepted; a longer one ends the call with an error of kind
    /// TooLarge. Zero means no cap.
    std::size_t bodyLimit = kDefaultBodyLimit;
    /// With a body limit: a longer answer body is cut there and the answer kept (the rest is not
    /// read) instead of failing; for callers that look at the status only.
    bool cutLongBody = false;
    /// Whether a redirect is followed; when not, the 3xx answer is the answer.
    bool followRedirects = true;
};

/// The final response (after redirects). Any status, including 4xx/5xx, is a response, not an
/// error.
struct HttpResponse {
    int status = 0;
    std::string body;
    HttpHeaders headers;

    /// The first value of the named header (ASCII case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
};

/// A client with an optional total time limit per call (redirects included) and an optional stop
/// signal: once it is requested, calls in flight end within about 100 ms with the error
/// `<Method> "URL": request canceled`, and later calls fail the same way at once.
///
/// Trust: `SSL_CERT_FILE` / `SSL_CERT_DIR` when set and non-empty, else the system store.
/// Proxies: `HTTPS_PROXY`/`https_proxy`, `HTTP_PROXY`/`http_proxy`, `NO_PROXY`/`no_proxy` (upper
/// case first, as Go reads them); loopback hosts are never proxied. Up to 10 redirects are followed
/// the way Go's client follows them, except that credentials (Authorization, cookies, the
/// request's credential headers, Basic authentication) are dropped on any change of scheme, host
/// or port, and a redirect from https to http is refused. Connecting is bounded by kConnectLimit.
/// Transport errors read `Post "URL": <reason>` with a kind (Timeout, Canceled, TooLarge, else
/// Network); they never contain header values or a password from the URL.
class HttpClient {
public:
    /// `timeout` bounds each call as a whole; zero means no limit. `stop`, when given, cancels
    /// the calls and must outlive the client and its copies.
    explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                        const StopSignal* stop = nullptr);

    /// A copy of this client whose calls keep the connections they open for the later calls of
    /// any thread (at most `most` per set, see detail::ConnectionPool): repeated calls to one host
    /// and port skip the connection set-up. Its copies share the connections.
    HttpClient keepingConnections(std::size_t most) const;

    /// The configured total time limit (zero = none).
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

    /// Sends the request and returns the final response, or a transport error.
    Result<HttpResponse> send(const HttpRequest& request) const;

    /// GET without a body.
    Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;
    /// POST with the given body (no Content-Type unless given in `headers`).
    Result<HttpResponse> post(std::string url, std::string body, HttpHeaders headers = {}) const;
    /// PUT with the given body.
    Result<HttpResponse> put(std::string url, std::string body, HttpHeaders headers = {}) const;
    /// PATCH with the given body.
    Result<HttpResponse> patch(std::string url, std::string body, HttpHeaders headers = {}) const;
    /// DELETE, with a body when `body` is not empty.
    Result<HttpResponse> del(std::string url, std::string body = {},
                             HttpHeaders headers = {}) const;

private:
    // send, on the kept connections `kept` when given.
    Result<HttpResponse> sendKeeping(const HttpRequest& request,
                                     detail::KeptConnections* kept) const;

    std::chrono::milliseconds timeout_;
    const StopSignal* stop_;
    std::shared_ptr<detail::ConnectionPool> pool_;  // null: a new connection for every call
};

}  // namespace orvak::net
