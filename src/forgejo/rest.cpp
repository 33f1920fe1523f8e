/*
 * Builds and sends Forgejo requests that carry the token. forgejoGet and forgejoPost join base and
 * path with apiUrl and create a client for that one call. A GET goes through getBody, which turns
 * an unwanted status into an error, while a POST hands the status back and leaves the caller to
 * judge it.
 */
#include "forgejo/rest.h"

#include "base/text.h"

namespace orvak::forgejo {

std::string baseUrl(std::string_view host) { return "https://" + std::string(host); }

std::string apiUrl(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/api/v1/" + std::string(path);
}

net::HttpHeaders authHeaders(std::string_view token) {
    return {{"Authorization", "token " + std::string(token)}, {"Accept", "application/json"}};
}

net::HttpRequest newPostRequest(std::string url, std::string_view token, std::string body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Authorization", "token " + std::string(token)},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    request.body = std::move(body);
    return request;
}

Error statusError(const net::HttpResponse& response) {
    return Error(
        fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

Result<std::string> getBody(const net::HttpClient& client, const std::string& url,
                            std::string_view token) {
    auto response = client.get(url, authHeaders(token));
    if (!response) return fail(response.error());
    // A redirect status that the client hands back is therefore an error too, and its body is
    // never returned as data.
    if (response->status >= 300) return fail(statusError(*response));
    return std::move(response->body);
}

Result<std::string> forgejoGet(std::string_view base, std::string_view path,
                               std::string_view token) {
    // The temporary client lives until the end of this full expression, so the reference that
    // getBody holds stays valid throughout the call.
    return getBody(net::HttpClient(kRequestTimeout), apiUrl(base, path), token);
}

Result<PostResult> forgejoPost(std::string_view base, std::string_view path, std::string_view token,
                               std::string body) {
    const net::HttpClient client(kRequestTimeout);
    auto response = client.send(newPostRequest(apiUrl(base, path), token, std::move(body)));
    if (!response) return fail(response.error());
    return PostResult{std::move(response->body), response->status};
}

}  // namespace orvak::forgejo
