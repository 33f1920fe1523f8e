/*
 * Fetches the repository list and runs searches over a REST client built afresh for each
 * operation. Listing follows next-page links one after another, gathering the decoded records, and
 * each link must pass the origin check before its path and query become the next call. Any failed
 * call, decode or link check ends the operation with an error, and pages already gathered are not
 * returned.
 */
#include "codesearch/client.h"

#include <chrono>

#include "codesearch/link_header.h"
#include "net/rest_client.h"

namespace orvak::codesearch {
namespace {

constexpr std::chrono::seconds kClientTimeout{15};
constexpr const char* kApiKeyHeader = "X-Sourcebot-Api-Key";

// The client of the Sourcebot at `baseUrl`, carrying the API key in a header that a redirect to
// another origin does not take along.
net::RestClient sourcebot(const std::string& baseUrl, const std::string& apiKey) {
    net::RestOptions options;
    options.limit = kClientTimeout;
    options.refusal = net::serviceRefusal("Sourcebot");
    return net::RestClient(baseUrl, net::RestAuth::keyHeader(kApiKeyHeader, apiKey),
                           std::move(options));
}

// The request target of an absolute URL ("/path?query").
std::string_view targetOf(std::string_view url) {
    const auto authority = url.find("://");
    const auto slash = url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

}  // namespace

Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& baseUrl,
                                                      const std::string& apiKey, int maxPages) {
    const net::RestClient client = sourcebot(baseUrl, apiKey);
    std::vector<SourcebotRepo> repos;
    // Kept beside `call` because a next link is resolved and checked against the absolute URL of
    // the page that named it.
    std::string url = client.baseUrl() + "/api/repos";
    net::RestCall call{"GET", {"api", "repos"}};
    for (int page = 1;; ++page) {
        auto response = client.call(call);
        if (!response) return fail(response.error());
        auto list = parseRepoList(response->body);
        if (!list) return fail(net::undecodable(list.error()));
        repos.insert(repos.end(), std::make_move_iterator(list->begin()),
                     std::make_move_iterator(list->end()));

        const auto next = nextLink(response->headers);
        if (!next) return repos;
        // Checked only once a further page is known to exist. With `maxPages` 2, a list that ends
        // on page 2 succeeds, while a next link on page 2 fails before a third request. This also
        // ends a chain of links that loops.
        if (page >= maxPages) {
            return fail("Sourcebot repository list has more than {} pages", maxPages);
        }
        auto nextUrl = sameOriginUrl(url, *next);
        if (!nextUrl) return fail(nextUrl.error());
        // `targetOf` returns a view into `url`, so the new address has to be stored here before
        // the call is built from it.
        url = std::move(*nextUrl);
        call = net::callForTarget("GET", targetOf(url));
    }
}

Result<SourcebotSearchResponse> sourcebotSearch(const std::string& baseUrl,
                                                const std::string& apiKey,
                                                const SourcebotSearchRequest& request) {
    auto response = sourcebot(baseUrl, apiKey)
                        .call({"POST", {"api", "search"}, {}, encodeSearchRequest(request)});
    if (!response) return fail(response.error());
    auto decoded = parseSearchResponse(response->body);
    // Decoding errors get the same wrapping as in the listing, so both operations report an
    // unreadable answer alike.
    if (!decoded) return fail(net::undecodable(decoded.error()));
    return decoded;
}

}  // namespace orvak::codesearch
