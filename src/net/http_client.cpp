/*
 * Sends an HTTP request and follows its redirects, one exchange per hop. The verb methods build a
 * request for send(), which borrows a connection set when the client has a pool and passes the
 * work to sendKeeping(). That checks the headers and URL, then loops: perform the exchange, return
 * the answer unless it is a redirect to follow, otherwise adjust method, body and credentials for
 * the next hop. One deadline, fixed before the first hop, covers them all.
 */
#include "net/http_client.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "net/connection_pool.h"
#include "net/http_client_internal.h"
#include "net/url.h"

namespace orvak::net {
namespace {

constexpr int kMaxRedirects = 10;

// "Get", "Post", ...: the method as Go names the operation in its errors.
std::string operationName(std::string_view method) {
    // Lower-cases the whole method first, so "DELETE" and "delete" both give "Delete".
    std::string name = toLowerAscii(method);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The URL with a password in its user information replaced by "***".
std::string redactUrl(std::string_view url) {
    const auto userInfo = userInfoSpan(url);
    if (!userInfo) return std::string(url);
    const auto colon = url.find(':', userInfo->begin);
    // A colon past the user information belongs to a port or path, so there is no password to
    // hide.
    if (colon == std::string_view::npos || colon > userInfo->end) return std::string(url);
    // Only the part between the colon and the end of the user information is replaced: "user:pw"
    // becomes "user:***".
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(userInfo->end));
}

bool isTokenChar(unsigned char c) {
    static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses control characters, CR and LF among them, which could start a new header line; tab is
// allowed. The cast to unsigned char lets bytes from 0x80 up pass, which would be negative, and so
// below 0x20, where char is signed.
bool isValidFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Rejects names and values that would break the request framing. A value is never quoted back.
Result<void> validateHeaders(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        const bool validName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return isTokenChar(static_cast<unsigned char>(c));
        });
        if (!validName) return fail("invalid header field name {}", quote(name));
        if (!isValidFieldValue(value))
            return fail("invalid header field value for {}", quote(name));
    }
    return ok();
}

// Removes each field that matches one of the names in any letter case, repeated fields included.
void removeHeaders(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [names](const auto& header) {
        return std::any_of(names.begin(), names.end(), [&header](std::string_view name) {
            return equalFoldAscii(header.first, name);
        });
    });
}

}  // namespace

// An absent header and one with an empty value both give "", so callers cannot tell them apart.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, const StopSignal* stop)
    : timeout_(timeout), stop_(stop) {}

HttpClient HttpClient::keepingConnections(std::size_t most) const {
    HttpClient keeping = *this;
    // Replaces any pool copied from this client, so the new client starts with a pool of its own.
    keeping.pool_ = std::make_shared<detail::ConnectionPool>(most);
    return keeping;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    if (!pool_) return sendKeeping(request, nullptr);
    auto connections = pool_->take();
    auto response = sendKeeping(request, connections.get());
    // The set goes back after a failed call too; only an exception skips this line, and then the
    // unique_ptr closes the set.
    pool_->giveBack(std::move(connections));
    return response;
}

Result<HttpResponse> HttpClient::sendKeeping(const HttpRequest& request,
                                             detail::KeptConnections* kept) const {
    using Clock = std::chrono::steady_clock;
    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    const std::string op = operationName(method);
    // The operation name comes from the original method, so a POST that a redirect turned into a
    // GET still reports "Post".
    auto failure = [&op](std::string_view url, const std::string& reason,
                         ErrorKind kind = ErrorKind::Other) {
        return fail(Error(fmt::format("{} \"{}\": {}", op, redactUrl(url), reason), kind));
    };

    // Checked before anything is sent, and once is enough: later hops only remove headers.
    if (auto valid = validateHeaders(request.headers); !valid)
        return failure(request.url, valid.error().message());
    auto parts = detail::parseUrl(request.url);
    if (!parts) return failure(request.url, parts.error().message());

    // The exchange holds this call's own method, URL, headers and body, which redirects change
    // while the request stays as it was. POST, PUT and PATCH count as having a body even when it
    // is empty.
    detail::Exchange exchange{
        method,
        request.url,
        request.headers,
        request.body,
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH",
        request.basicAuth,
        request.bodyLimit,
        request.cutLongBody};
    const auto timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
    const auto deadline = Clock::now() + timeout;
    for (int redirects = 0;; ++redirects) {
        std::optional<std::chrono::milliseconds> limit;
        if (timeout.count() > 0) {
            // What is left for this hop: with a 5 s timeout and 3 s spent on earlier hops, 2 s
            // remain. Rounding up keeps a last fraction of a millisecond from becoming zero.
            limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        }
        // Checked before each hop, so a stop requested earlier sends nothing more.
        if (stop_ != nullptr && stop_->stopRequested())
            return failure(exchange.url, detail::kCanceledReason, ErrorKind::Canceled);
        auto result = detail::performExchange(exchange, detail::transportSettingsFor(*parts), limit,
                                              stop_, kept);
        if (!result) return failure(exchange.url, result.error().message(), result.error().kind());

        const int status = result->response.status;
        const bool redirectKeepsBody = status == 307 || status == 308;
        const bool redirectDropsBody = status == 301 || status == 302 || status == 303;
        const std::string location = result->response.header("Location");
        // Other statuses, such as 304, and redirects without a Location are final answers.
        if ((!redirectKeepsBody && !redirectDropsBody) || location.empty() ||
            !request.followRedirects)
            return std::move(result->response);
        // The counter holds the redirects already followed, so ten are followed and the eleventh
        // is an error.
        if (redirects == kMaxRedirects)
            return failure(location, fmt::format("stopped after {} redirects", kMaxRedirects));
        // The exchange resolves Location against the current URL; an empty result here means that
        // no usable target came of it.
        if (result->redirectUrl.empty()) {
            return failure(exchange.url,
                           fmt::format("failed to parse Location header {}", quote(location)));
        }
        auto nextParts = detail::parseUrl(result->redirectUrl);
        if (!nextParts) return failure(result->redirectUrl, nextParts.error().message());

        if (redirectDropsBody) {
            // A POST answered with 301, 302 or 303 goes on as a GET without body or content
            // headers, while HEAD stays HEAD. 307 and 308 skip this block and repeat method and
            // body.
            if (exchange.method != "GET" && exchange.method != "HEAD") exchange.method = "GET";
            exchange.body.clear();
            exchange.hasBody = false;
            removeHeaders(exchange.headers, {"Content-Type", "Content-Length"});
        }
        if (parts->scheme == "https" && nextParts->scheme != "https") {
            return failure(result->redirectUrl, "refusing a redirect from https to http");
        }
        // Compared with the hop just made, not with the first URL. What is removed stays removed,
        // so a chain that leads from A to B and back to A arrives there without credentials.
        if (!nextParts->sameOrigin(*parts)) {
            removeHeaders(exchange.headers, {"Authorization", "Proxy-Authorization",
                                             "Www-Authenticate", "Cookie", "Cookie2"});
            for (const auto& name : request.credentialHeaders) {
                removeHeaders(exchange.headers, {name});
            }
            exchange.basicAuth.reset();
        }
        // The checks above need the old URL parts, so the move to the next hop comes last.
        exchange.url = std::move(result->redirectUrl);
        parts = std::move(nextParts);
    }
}

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) const {
    // Filled by position, so this and the calls below depend on the order of HttpRequest's
    // members; those after credentialHeaders keep their defaults.
    return send({"GET", std::move(url), std::move(headers), {}, {}, {}});
}

Result<HttpResponse> HttpClient::post(std::string url, std::string body,
                                      HttpHeaders headers) const {
    return send({"POST", std::move(url), std::move(headers), std::move(body), {}, {}});
}

Result<HttpResponse> HttpClient::put(std::string url, std::string body, HttpHeaders headers) const {
    return send({"PUT", std::move(url), std::move(headers), std::move(body), {}, {}});
}

Result<HttpResponse> HttpClient::patch(std::string url, std::string body,
                                       HttpHeaders headers) const {
    return send({"PATCH", std::move(url), std::move(headers), std::move(body), {}, {}});
}

Result<HttpResponse> HttpClient::del(std::string url, std::string body, HttpHeaders headers) const {
    return send({"DELETE", std::move(url), std::move(headers), std::move(body), {}, {}});
}

}  // namespace orvak::net
