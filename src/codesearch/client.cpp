#include "codesearch/client.h"

#include <chrono>

#include "base/text.h"
#include "codesearch/link_header.h"

namespace orvak::codesearch {
namespace {

constexpr std::chrono::seconds kClientTimeout{15};
constexpr const char* kApiKeyHeader = "X-Sourcebot-Api-Key";

// A request carrying the API key, which a redirect to another host does not take along.
net::HttpRequest keyedRequest(std::string method, std::string url, const std::string& apiKey) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{kApiKeyHeader, apiKey}};
    request.credentialHeaders = {kApiKeyHeader};
    return request;
}

// The body of an answer below 300; a refusal as "Sourcebot returned HTTP {}: {}".
Result<net::HttpResponse> checked(Result<net::HttpResponse> response) {
    if (!response) return response;
    if (response->status >= 300) {
        return fail("Sourcebot returned HTTP {}: {}", response->status, trimSpace(response->body));
    }
    return response;
}

}  // namespace

Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& baseUrl,
                                                      const std::string& apiKey, int maxPages) {
    const net::HttpClient http(kClientTimeout);
    std::vector<SourcebotRepo> repos;
    std::string url = baseUrl + "/api/repos";
    for (int page = 1;; ++page) {
        auto response = checked(http.send(keyedRequest("GET", url, apiKey)));
        if (!response) return fail(response.error());
        auto list = parseRepoList(response->body);
        if (!list) return fail(list.error().wrap("parsing response: {}"));
        repos.insert(repos.end(), std::make_move_iterator(list->begin()),
                     std::make_move_iterator(list->end()));

        const auto next = nextLink(response->headers);
        if (!next) return repos;
        if (page >= maxPages) {
            return fail("Sourcebot repository list has more than {} pages", maxPages);
        }
        auto nextUrl = sameOriginUrl(url, *next);
        if (!nextUrl) return fail(nextUrl.error());
        url = std::move(*nextUrl);
    }
}

Result<SourcebotSearchResponse> sourcebotSearch(const std::string& baseUrl,
                                                const std::string& apiKey,
                                                const SourcebotSearchRequest& request) {
    const net::HttpClient http(kClientTimeout);
    net::HttpRequest search = keyedRequest("POST", baseUrl + "/api/search", apiKey);
    search.headers.emplace_back("Content-Type", "application/json");
    search.body = encodeSearchRequest(request);
    auto response = checked(http.send(search));
    if (!response) return fail(response.error());
    auto decoded = parseSearchResponse(response->body);
    if (!decoded) return fail(decoded.error().wrap("parsing response: {}"));
    return decoded;
}

}  // namespace orvak::codesearch
