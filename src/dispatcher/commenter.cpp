/*
 * Posts and looks up forge comments, and sorts the errors of failed calls into a few metric
 * labels. Posting and lookup both split the repository name first, so a malformed one fails before
 * any request, and then build a REST client around the shared HTTP client. Errors from the forge
 * client are passed up unchanged, which keeps their kind available for the label.
 */
#include "dispatcher/commenter.h"

#include "base/json.h"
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
        // Any kind not listed above lands here, so a newly added error kind counts as unreachable
        // until it gets a case of its own.
        default:
            return "unreachable";
    }
}

forge::ForgejoClient forgejoOn(const std::string& baseUrl, const std::string& token,
                               const net::HttpClient& client) {
    net::RestOptions options;
    // A zero timeout is not copied, which leaves the default limit of RestOptions in place.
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

Result<bool> HttpCommenter::hasComment(const std::string& repo, int64_t issue,
                                       const std::string& body, const Time& since) const {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    // The time is converted to UTC before it is formatted for the query.
    auto listed = forgejoOn(BaseURL, Token, *Client)
                      .listIssueCommentsSince(*name, issue, formatRfc3339(since.utc()));
    if (!listed) return fail(listed.error());
    auto comments = json::parse(*listed);
    if (!comments) return fail("Forgejo comment list: {}", comments.error().message());
    // Valid JSON of another shape must fail here, since treating it as an empty list would wrongly
    // answer that the comment is absent.
    if (!comments->is_array()) {
        return fail("Forgejo comment list: expected an array, got {}", json::kindName(*comments));
    }
    for (const nlohmann::json& comment : *comments) {
        if (!comment.is_object()) continue;
        const auto text = comment.find("body");
        // The type is tested before get_ref, which throws on a value that is not a string. The
        // match is exact, so a text differing in one byte does not count.
        if (text != comment.end() && text->is_string() &&
            text->get_ref<const std::string&>() == body) {
            return true;
        }
    }
    return false;
}

}  // namespace orvak::dispatcher
