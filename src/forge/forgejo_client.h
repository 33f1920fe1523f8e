#pragma once
// Forgejo's REST API (v1): one typed call per endpoint orvak uses, on the JSON-REST base. The only
// place that knows Forgejo's paths; the commands, provisioning and the dispatcher call it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "net/rest_client.h"

namespace orvak::forge {

/// The time limit of a Forgejo call.
inline constexpr std::chrono::seconds kCallLimit{15};

/// The time limit of a migration, which clones the remote before answering.
inline constexpr std::chrono::seconds kMigrateLimit{30};

/// A repository's owner and name.
struct RepoName {
    std::string owner;
    std::string name;
};

/// "owner/name" split at its '/'; anything else fails with "repository {} is not of the form
/// owner/name".
Result<RepoName> splitRepo(std::string_view repo);

/// The client of one Forgejo server with one token. Bodies go out and come back as JSON text; the
/// callers own the records. Calls fail with the base's transport errors (with their kinds), or
/// with the wording of the call, else the client's refusal ("Forgejo returned HTTP <status>:
/// <trimmed body>" unless set up with another), and the status's kind.
class ForgejoClient {
public:
    /// `baseUrl` is the server's root ("https://forge.example"); `options` may change the refusal
    /// wording and the time limit (kCallLimit when left at the base's default); `http` carries a
    /// stop signal and kept connections.
    ForgejoClient(std::string baseUrl, std::string token, net::RestOptions options = {},
                  net::HttpClient http = net::HttpClient());

    /// The client of "https://<host>" (a bare host name, or host:port).
    static ForgejoClient forHost(std::string_view host, std::string token,
                                 net::RestOptions options = {});

    /// A copy that authenticates with another token (sharing the HTTP client).
    ForgejoClient withToken(std::string token) const;

    // Pull requests.

    /// POST repos/{repo}/pulls; the new pull request. Not 2xx: "create PR: HTTP {}: {}".
    Result<std::string> createPullRequest(const RepoName& repo, std::string request) const;
    /// GET repos/{repo}/pulls?state=&limit=.
    Result<std::string> listPullRequests(const RepoName& repo, std::string_view state,
                                         int limit) const;
    /// GET repos/{repo}/pulls/{number}.
    Result<std::string> getPullRequest(const RepoName& repo, std::int64_t number) const;
    /// POST repos/{repo}/pulls/{number}/merge. Not 2xx: "merge PR #{}: HTTP {}: {}".
    Result<void> mergePullRequest(const RepoName& repo, std::int64_t number,
                                  std::string request) const;

    // Issues.

    /// GET repos/{repo}/issues/{number}.
    Result<std::string> getIssue(const RepoName& repo, std::int64_t number) const;
    /// GET repos/{repo}/issues/{number}/comments?limit=.
    Result<std::string> listIssueComments(const RepoName& repo, std::int64_t number,
                                          int limit) const;
    /// GET repos/{repo}/issues/{number}/comments?since=: the comments updated at or after
    /// `since` (RFC 3339).
    Result<std::string> listIssueCommentsSince(const RepoName& repo, std::int64_t number,
                                               std::string_view since) const;
    /// POST repos/{repo}/issues/{number}/comments with {"body": body}; the new comment.
    Result<std::string> postIssueComment(const RepoName& repo, std::int64_t number,
                                         std::string_view body) const;

    // Actions.

    /// GET repos/{repo}/actions/runs with the query given.
    Result<std::string> listRuns(const RepoName& repo, const net::QueryPairs& query) const;
    /// GET repos/{repo}/actions/tasks?limit=&page=.
    Result<std::string> listTasks(const RepoName& repo, int limit, int page) const;
    /// GET repos/{repo}/contents/{path...}, one element of `path` a segment.
    Result<std::string> listContents(const RepoName& repo,
                                     const std::vector<std::string>& path) const;
    /// POST repos/{repo}/actions/workflows/{workflowFile}/dispatches with {"ref": ref}.
    Result<void> dispatchWorkflow(const RepoName& repo, std::string_view workflowFile,
                                  std::string_view ref) const;

    // Accounts and access.

    /// GET users/{login}: true for 200, false for 404; another status fails with
    /// "GET users/<escaped login> returned HTTP {}".
    Result<bool> userExists(std::string_view login) const;
    /// POST admin/users for a local account that need not change its password. Not 2xx:
    /// "create user {}: HTTP {}: {}".
    Result<void> createUser(std::string_view login, std::string_view email,
                            std::string_view password) const;
    /// PATCH admin/users/{login} with a new password. Not 2xx: "set password for {}: HTTP {}: {}".
    Result<void> setPassword(std::string_view login, std::string_view password) const;
    /// POST users/{login}/tokens for a token `name` with `scopes`, authenticated as the account
    /// with `password`; the answer. 400 (the name is taken) fails with "generate token for {}:
    /// HTTP 400: {} (token name {} is already taken; run again a second later)", another status
    /// that is not 2xx with "generate token for {}: HTTP {}: {}".
    Result<std::string> createToken(std::string_view login, std::string_view password,
                                    std::string_view name,
                                    const std::vector<std::string>& scopes) const;
    /// PUT repos/{repo}/collaborators/{login} with {"permission": "write"}. Not 2xx: "add
    /// collaborator {} to owner/name: HTTP {}: {}".
    Result<void> addCollaborator(const RepoName& repo, std::string_view login) const;
    /// GET repos/{repo}/collaborators/{user}: true for 204, false for 404; another status is the
    /// client's refusal.
    Result<bool> isCollaborator(const RepoName& repo, std::string_view user) const;

    // Mirrors.

    /// POST repos/migrate within kMigrateLimit; the new repository. 409 fails with "repository
    /// already exists on Forgejo" (kind Conflict).
    Result<std::string> migrateRepo(std::string request) const;

private:
    // Sends the call and returns the body of a 2xx answer, else the client's refusal.
    Result<std::string> body(const net::RestCall& call) const;
    // The same, but a refusal worded "<context>: HTTP <status>: <trimmed body>".
    Result<std::string> bodyOr(const net::RestCall& call, std::string_view context) const;

    net::RestClient rest_;
};

}  // namespace orvak::forge
