#pragma once
// The two Sourcebot API calls: the repository list and a search. Each request carries the API key
// in X-Sourcebot-Api-Key and is bounded by a 15-second client time-out.

#include <string>
#include <vector>

#include "base/result.h"
#include "codesearch/records.h"
#include "net/http_client.h"

namespace orvak::codesearch {

/// The most pages of the repository list that are followed.
inline constexpr int kMaxRepoPages = 1000;

/// Every indexed repository: GET `baseUrl`/api/repos, then each `rel="next"` page its `Link`
/// header names (same scheme, host and port only; at most kMaxRepoPages pages), in the order
/// received. A server that answers with the whole list and no link gives one page. Fails with the
/// HTTP client's error, "Sourcebot returned HTTP {}: {}" (trimmed body), "parsing response: {}",
/// or when a next link leads elsewhere or the pages outnumber `maxPages`.
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& baseUrl,
                                                      const std::string& apiKey,
                                                      int maxPages = kMaxRepoPages);

/// One search: POST `baseUrl`/api/search with the encoded request. Same errors as the listing.
Result<SourcebotSearchResponse> sourcebotSearch(const std::string& baseUrl,
                                                const std::string& apiKey,
                                                const SourcebotSearchRequest& request);

}  // namespace orvak::codesearch
