#pragma once
// The issue, comment and pull request records read from Forgejo's answers. Members not listed are
// ignored; a missing member reads as the empty value, a missing timestamp as the zero time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/rfc3339.h"

namespace orvak::forgejo {

/// An issue as `issue view` shows it.
struct IssueResponse {
    std::int64_t number = 0;
    std::string title;
    std::string state;
    std::string body;
    std::string userLogin;
    Time createdAt;
    std::string htmlUrl;
};

/// One comment of an issue or pull request.
struct IssueComment {
    std::int64_t id = 0;
    std::string body;
    std::string userLogin;
    Time createdAt;
};

/// A comment of a pull request (the same record as an issue's).
using PullRequestComment = IssueComment;

/// A pull request.
struct PullRequest {
    std::int64_t number = 0;
    std::string title;
    std::string state;
    std::string body;
    std::string htmlUrl;
    std::string userLogin;
    std::string headRef;
    std::string baseRef;
    Time createdAt;
};

/// Decoders of one JSON document; errors read like Go's decoder ("invalid character ...",
/// "json: cannot unmarshal ...").
Result<IssueResponse> decodeIssue(std::string_view text);
Result<std::vector<IssueComment>> decodeComments(std::string_view text);
Result<PullRequest> decodePullRequest(std::string_view text);
Result<std::vector<PullRequest>> decodePullRequests(std::string_view text);

/// The `id` member of a created comment.
Result<std::int64_t> decodeCommentId(std::string_view text);

}  // namespace orvak::forgejo
