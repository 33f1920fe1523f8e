#pragma once
// The comment client through which the dispatcher acknowledges requests on forge issues.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rfc3339.h"
#include "forge/forgejo_client.h"
#include "net/http_client.h"

namespace orvak::dispatcher {

/// The Forgejo client at `baseUrl` with `token` on `client`, whose time limit (when it has one)
/// bounds each call.
forge::ForgejoClient forgejoOn(const std::string& baseUrl, const std::string& token,
                               const net::HttpClient& client);

/// Posts comments on forge issues and pull requests.
class ForgejoCommenter {
public:
    virtual ~ForgejoCommenter() = default;

    /// Posts `body` as a comment on issue (or pull request) `issue` of `repo` ("owner/name").
    virtual Result<void> postComment(const std::string& repo, int64_t issue,
                                     const std::string& body) const = 0;

    /// Whether issue `issue` of `repo` has a comment whose text is `body`, updated at or after
    /// `since`.
    virtual Result<bool> hasComment(const std::string& repo, int64_t issue, const std::string& body,
                                    const Time& since) const = 0;
};

/// Why a postComment of HttpCommenter failed, by the error's kind, as a metric label:
/// "unauthorized" (HTTP 401 or 403:
/// the token is wrong or lacks the right), "not_found" (404), "refused" (another status below 500),
/// "server_error" (500 and above) or "unreachable" (no answer: connection, TLS or time limit).
std::string_view commentFailureReason(const Error& error);

/// A ForgejoCommenter on the forge's REST API, authenticated with one access token.
struct HttpCommenter final : ForgejoCommenter {
    HttpCommenter(std::string baseUrl, std::string token,
                  std::shared_ptr<const net::HttpClient> client)
        : BaseURL(std::move(baseUrl)), Token(std::move(token)), Client(std::move(client)) {}

    /// Posts {"body": text} through forge::ForgejoClient::postIssueComment. A status other than
    /// 2xx fails with "Forgejo returned HTTP <status>: <trimmed body>"; a transport error is
    /// returned as the client reports it; a repository not of the form owner/name fails without a
    /// request.
    Result<void> postComment(const std::string& repo, int64_t issue,
                             const std::string& body) const override;

    /// Lists the issue's comments since `since` (forge::ForgejoClient::listIssueCommentsSince)
    /// and looks for `body` among them; an answer that is not a list of comments fails.
    Result<bool> hasComment(const std::string& repo, int64_t issue, const std::string& body,
                            const Time& since) const override;

    /// Forge base URL without a trailing "/".
    std::string BaseURL;
    /// Forge access token, sent as "Authorization: token <Token>".
    std::string Token;
    /// The HTTP client (with its time limit), shared with the commenters derived from this one.
    std::shared_ptr<const net::HttpClient> Client;
};

}  // namespace orvak::dispatcher
