#pragma once
// Issue and comment requests of the `comment` and `issue view` commands on the Forgejo client,
// which reports a status other than 2xx as "Forgejo returned HTTP {}: {}".

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "forgejo/records.h"

namespace orvak::forgejo {

/// POSTs {"body": body} to repos/<repo>/issues/<number>/comments on the forge at `baseUrl` and
/// returns the new comment's id ("parsing response: {}" when the answer is not a comment).
Result<std::int64_t> postComment(std::string_view baseUrl, std::string_view repo,
                                 std::int64_t number, std::string_view body,
                                 std::string_view token);

/// GET repos/<repo>/issues/<number> ("parsing response: {}" when undecodable).
Result<IssueResponse> getIssue(std::string_view baseUrl, std::string_view repo, std::int64_t number,
                               std::string_view token);

/// GET repos/<repo>/issues/<number>/comments?limit=50: the comments of the first answer, in its
/// order ("parsing response: {}" when undecodable).
Result<std::vector<IssueComment>> getIssueComments(std::string_view baseUrl, std::string_view repo,
                                                   std::int64_t number, std::string_view token);

}  // namespace orvak::forgejo
