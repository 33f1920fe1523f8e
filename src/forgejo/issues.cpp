#include "forgejo/issues.h"

#include <string>

#include "forge/forgejo_client.h"
#include "net/rest_client.h"

namespace orvak::forgejo {

Result<std::int64_t> postComment(std::string_view baseUrl, std::string_view repo,
                                 std::int64_t number, std::string_view body,
                                 std::string_view token) {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    auto answer = forge::ForgejoClient(std::string(baseUrl), std::string(token))
                      .postIssueComment(*name, number, body);
    if (!answer) return fail(answer.error());
    auto id = decodeCommentId(*answer);
    if (!id) return fail(net::undecodable(id.error()));
    return id;
}

Result<IssueResponse> getIssue(std::string_view baseUrl, std::string_view repo, std::int64_t number,
                               std::string_view token) {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    auto answer =
        forge::ForgejoClient(std::string(baseUrl), std::string(token)).getIssue(*name, number);
    if (!answer) return fail(answer.error());
    auto issue = decodeIssue(*answer);
    if (!issue) return fail(net::undecodable(issue.error()));
    return issue;
}

Result<std::vector<IssueComment>> getIssueComments(std::string_view baseUrl, std::string_view repo,
                                                   std::int64_t number, std::string_view token) {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    auto answer = forge::ForgejoClient(std::string(baseUrl), std::string(token))
                      .listIssueComments(*name, number, 50);
    if (!answer) return fail(answer.error());
    auto comments = decodeComments(*answer);
    if (!comments) return fail(net::undecodable(comments.error()));
    return comments;
}

}  // namespace orvak::forgejo
