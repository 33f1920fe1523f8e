#include "dispatcher/commenter.h"

#include "forge/forgejo_client.h"

namespace orvak::dispatcher {

std::string_view commentFailureReason(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::Unauthorized:
        case ErrorKind::Forbidden:
            return "unauthorized";
        case ErrorKind::NotFound:
            return "not_found";
        case ErrorKind::Conflict:
        case ErrorKind::Unprocessable:
        case ErrorKind::RateLimited:
        case ErrorKind::Refused:
            return "refused";
        case ErrorKind::ServerError:
            return "server_error";
        default:
            return "unreachable";
    }
}

forge::ForgejoClient forgejoOn(const std::string& baseUrl, const std::string& token,
                               const net::HttpClient& client) {
    net::RestOptions options;
    if (client.timeout().count() > 0) options.limit = client.timeout();
    return forge::ForgejoClient(baseUrl, token, std::move(options), client);
}

Result<void> HttpCommenter::postComment(const std::string& repo, int64_t issue,
                                        const std::string& body) const {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    auto posted = forgejoOn(BaseURL, Token, *Client).postIssueComment(*name, issue, body);
    if (!posted) return fail(posted.error());
    return ok();
}

}  // namespace orvak::dispatcher
