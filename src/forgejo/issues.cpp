#include "forgejo/issues.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "forgejo/rest.h"
#include "net/http_client.h"

namespace orvak::forgejo {
namespace {

std::string issueUrl(std::string_view host, std::string_view repo, std::int64_t number) {
    return fmt::format("https://{}/api/v1/repos/{}/issues/{}", host, repo, number);
}

}  // namespace

Result<std::int64_t> postComment(std::string_view host, std::string_view repo, std::int64_t number,
                                 std::string_view body, std::string_view token) {
    const nlohmann::json request = {{"body", std::string(body)}};
    const net::HttpClient client;
    auto response = client.send(
        newPostRequest(issueUrl(host, repo, number) + "/comments", token, json::write(request)));
    if (!response) return fail(response.error());
    if (response->status >= 300) return fail(statusError(*response));
    auto id = decodeCommentId(response->body);
    if (!id) return fail(id.error().wrap("parsing response: {}"));
    return id;
}

Result<IssueResponse> getIssue(std::string_view host, std::string_view repo, std::int64_t number,
                               std::string_view token) {
    auto body = getBody(net::HttpClient(), issueUrl(host, repo, number), token);
    if (!body) return fail(body.error());
    auto issue = decodeIssue(*body);
    if (!issue) return fail(issue.error().wrap("parsing response: {}"));
    return issue;
}

Result<std::vector<IssueComment>> getIssueComments(std::string_view host, std::string_view repo,
                                                   std::int64_t number, std::string_view token) {
    auto body =
        getBody(net::HttpClient(), issueUrl(host, repo, number) + "/comments?limit=50", token);
    if (!body) return fail(body.error());
    auto comments = decodeComments(*body);
    if (!comments) return fail(comments.error().wrap("parsing response: {}"));
    return comments;
}

}  // namespace orvak::forgejo
