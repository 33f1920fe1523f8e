#pragma once
// The conventions every Forgejo REST call follows: an https base address made from a bare host
// name, "Authorization: token <t>", JSON both ways, and failures reported as the status code with
// the response body.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::forgejo {

/// The time limit of forgejoGet and forgejoPost, covering the whole exchange.
inline constexpr std::chrono::seconds kRequestTimeout{15};

/// "https://" followed by `host` (a bare host name, or host:port).
std::string baseUrl(std::string_view host);

/// `base` without its trailing '/' characters, "/api/v1/", then `path` without one leading '/'.
std::string apiUrl(std::string_view base, std::string_view path);

/// The headers of every Forgejo request: Authorization "token <token>" and Accept JSON.
net::HttpHeaders authHeaders(std::string_view token);

/// A POST of the JSON `body` to `url` with the Authorization, Content-Type and Accept headers; it
/// sends nothing (a malformed URL is reported when the request is sent).
net::HttpRequest newPostRequest(std::string url, std::string_view token, std::string body);

/// "Forgejo returned HTTP <status>: <body without surrounding white space>".
Error statusError(const net::HttpResponse& response);

/// GET of `url` on `client` with authHeaders: the body when the status is below 300, else
/// statusError.
Result<std::string> getBody(const net::HttpClient& client, const std::string& url,
                            std::string_view token);

/// GET of apiUrl(base, path) within kRequestTimeout; the body when the status is below 300, else
/// statusError. `path` may carry a query string, used verbatim.
Result<std::string> forgejoGet(std::string_view base, std::string_view path,
                               std::string_view token);

/// The body and status of a POST; any status is returned without an error.
struct PostResult {
    std::string body;
    int status = 0;
};

/// POST of the JSON `body` to apiUrl(base, path) within kRequestTimeout. Fails only when the
/// exchange fails.
Result<PostResult> forgejoPost(std::string_view base, std::string_view path, std::string_view token,
                               std::string body);

}  // namespace orvak::forgejo
