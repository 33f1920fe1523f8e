/*
 * Turns typed calls into requests to Forgejo's REST API and hands back the answer's body, a yes or
 * no, or an error. Each method builds a path from separate segments, adds a query or JSON body
 * where needed, and sends it through the one REST client the object holds. Plain calls leave the
 * status check to that client, others word their own refusal, and those for which a particular
 * status has a meaning of its own look at the status themselves.
 */
#include "forge/forgejo_client.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace orvak::forge {
namespace {

using net::RestCall;

// The path of a repository's endpoint: repos/{owner}/{name} and `rest`.
std::vector<std::string> repoPath(const RepoName& repo, std::vector<std::string> rest) {
    // For owner "a", name "b" and rest {"pulls", "7"} the segments are repos, a, b, pulls, 7.
    // `rest` is taken by value, so its strings can be moved out.
    std::vector<std::string> path{"repos", repo.owner, repo.name};
    path.insert(path.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return path;
}

std::string number(std::int64_t value) { return std::to_string(value); }

// "<context>: HTTP <status>: <trimmed body>" of the status's kind.
Error contextRefusal(std::string_view context, const net::RestAnswer& answer) {
    // The body is trimmed and passed through serverBodyForMessage before it enters the message, as
    // it is text the server chose.
    return Error(fmt::format("{}: HTTP {}: {}", context, answer.status,
                             serverBodyForMessage(trimSpace(answer.body))),
                 net::statusKind(answer.status));
}

}  // namespace

Result<RepoName> splitRepo(std::string_view repo) {
    const auto slash = repo.find('/');
    // Refuses no slash (also the empty string), an empty owner ("/b"), an empty name ("a/", where
    // slash + 1 is 2, the size) and a second slash ("a/b/c"). "a/b" passes with the slash at 1.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
        repo.find('/', slash + 1) != std::string_view::npos) {
        return fail("repository {} is not of the form owner/name", quote(repo));
    }
    return RepoName{std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1))};
}

ForgejoClient::ForgejoClient(std::string baseUrl, std::string token, net::RestOptions options,
                             net::HttpClient http)
    : rest_(
          [&baseUrl] {
              while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
              return baseUrl + "/api/v1";
          }(),
          net::RestAuth::token(std::move(token)),
          [&options] {
              // Only an unset refusal is filled in, so a caller's own wording stays.
              if (!options.refusal) options.refusal = net::serviceRefusal("Forgejo");
              // Equality with the base's default is the only sign that no limit was chosen: a
              // caller who passes exactly that value gets kCallLimit as well.
              if (options.limit == net::kDefaultCallLimit) options.limit = kCallLimit;
              return std::move(options);
          }(),
          std::move(http)) {}

ForgejoClient ForgejoClient::forHost(std::string_view host, std::string token,
                                     net::RestOptions options) {
    return ForgejoClient("https://" + std::string(host), std::move(token), std::move(options));
}

ForgejoClient ForgejoClient::withToken(std::string token) const {
    // Works on a copy, so this client keeps its own token and stays usable beside the new one.
    ForgejoClient copy = *this;
    copy.rest_ = rest_.withAuth(net::RestAuth::token(std::move(token)));
    return copy;
}

Result<std::string> ForgejoClient::body(const RestCall& call) const {
    // `call` already turns a refused status into an error, so an answer that arrives here carries
    // a body to return.
    auto answer = rest_.call(call);
    if (!answer) return fail(answer.error());
    return std::move(answer->body);
}

Result<std::string> ForgejoClient::bodyOr(const RestCall& call, std::string_view context) const {
    // `send` hands back the answer whatever its status, and fails only when there is none. That
    // leaves the refusal to be worded here with the caller's context.
    auto answer = rest_.send(call);
    if (!answer) return fail(answer.error());
    if (!answer->succeeded()) return fail(contextRefusal(context, *answer));
    return std::move(answer->body);
}

Result<std::string> ForgejoClient::createPullRequest(const RepoName& repo,
                                                     std::string request) const {
    // The empty braces are the query, which comes before the body in a RestCall; leaving them out
    // would put the body in the query's place.
    return bodyOr({"POST", repoPath(repo, {"pulls"}), {}, std::move(request)}, "create PR");
}

Result<std::string> ForgejoClient::listPullRequests(const RepoName& repo, std::string_view state,
                                                    int limit) const {
    return body({"GET",
                 repoPath(repo, {"pulls"}),
                 {{"state", std::string(state)}, {"limit", std::to_string(limit)}}});
}

Result<std::string> ForgejoClient::getPullRequest(const RepoName& repo, std::int64_t pr) const {
    return body({"GET", repoPath(repo, {"pulls", number(pr)})});
}

Result<void> ForgejoClient::mergePullRequest(const RepoName& repo, std::int64_t pr,
                                             std::string request) const {
    auto merged =
        bodyOr({"POST", repoPath(repo, {"pulls", number(pr), "merge"}), {}, std::move(request)},
               fmt::format("merge PR #{}", pr));
    // The body of a successful merge is dropped; callers learn only that it succeeded.
    if (!merged) return fail(merged.error());
    return ok();
}

Result<std::string> ForgejoClient::getIssue(const RepoName& repo, std::int64_t issue) const {
    return body({"GET", repoPath(repo, {"issues", number(issue)})});
}

Result<std::string> ForgejoClient::listIssueComments(const RepoName& repo, std::int64_t issue,
                                                     int limit) const {
    return body({"GET",
                 repoPath(repo, {"issues", number(issue), "comments"}),
                 {{"limit", std::to_string(limit)}}});
}

Result<std::string> ForgejoClient::listIssueCommentsSince(const RepoName& repo, std::int64_t issue,
                                                          std::string_view since) const {
    return body({"GET",
                 repoPath(repo, {"issues", number(issue), "comments"}),
                 {{"since", std::string(since)}}});
}

Result<std::string> ForgejoClient::postIssueComment(const RepoName& repo, std::int64_t issue,
                                                    std::string_view text) const {
    nlohmann::json request = nlohmann::json::object();
    // Going through a JSON object leaves the escaping of quotes and line breaks in `text` to the
    // writer.
    request["body"] = std::string(text);
    return body(
        {"POST", repoPath(repo, {"issues", number(issue), "comments"}), {}, json::write(request)});
}

Result<std::string> ForgejoClient::listRuns(const RepoName& repo,
                                            const net::QueryPairs& query) const {
    return body({"GET", repoPath(repo, {"actions", "runs"}), query});
}

Result<std::string> ForgejoClient::listTasks(const RepoName& repo, int limit, int page) const {
    return body({"GET",
                 repoPath(repo, {"actions", "tasks"}),
                 {{"limit", std::to_string(limit)}, {"page", std::to_string(page)}}});
}

Result<std::string> ForgejoClient::listContents(const RepoName& repo,
                                                const std::vector<std::string>& path) const {
    // Each element of `path` becomes a segment of its own: {"docs", "a.md"} asks for
    // contents/docs/a.md, and an empty path for contents itself.
    std::vector<std::string> rest{"contents"};
    rest.insert(rest.end(), path.begin(), path.end());
    return body({"GET", repoPath(repo, std::move(rest))});
}

Result<void> ForgejoClient::dispatchWorkflow(const RepoName& repo, std::string_view workflowFile,
                                             std::string_view ref) const {
    const nlohmann::json request = {{"ref", std::string(ref)}};
    auto answer =
        body({"POST",
              repoPath(repo, {"actions", "workflows", std::string(workflowFile), "dispatches"}),
              {},
              json::write(request)});
    if (!answer) return fail(answer.error());
    return ok();
}

Result<bool> ForgejoClient::userExists(std::string_view login) const {
    // An exact look-up by name: a search would only see its first page of accounts.
    const RestCall call{"GET", {"users", std::string(login)}};
    // Uses `send` because 404 is an answer here, not a failure.
    auto answer = rest_.send(call);
    if (!answer) return fail(answer.error());
    if (answer->status == 200) return true;
    if (answer->status == 404) return false;
    // The path starts with a slash, which substr(1) drops so that the message reads "GET
    // users/...". Any status but 200 and 404 ends here, so a server error is not mistaken for a
    // missing account.
    return fail(Error(fmt::format("GET {} returned HTTP {}",
                                  net::RestClient::pathOf(call).substr(1), answer->status),
                      net::statusKind(answer->status)));
}

Result<void> ForgejoClient::createUser(std::string_view login, std::string_view email,
                                       std::string_view password) const {
    // The login goes out under both login_name and username, and the two must stay the same
    // account name.
    const nlohmann::json request = {
        {"email", email},       {"login_name", login},  {"must_change_password", false},
        {"password", password}, {"send_notify", false}, {"source_id", 0},
        {"username", login}};
    auto created = bodyOr({"POST", {"admin", "users"}, {}, json::write(request)},
                          fmt::format("create user {}", quote(login)));
    if (!created) return fail(created.error());
    return ok();
}

Result<void> ForgejoClient::setPassword(std::string_view login, std::string_view password) const {
    const nlohmann::json request = {
        {"login_name", login}, {"password", password}, {"source_id", 0}};
    // The account is named twice, as a path segment and as login_name in the body, both from
    // `login`.
    auto edited =
        bodyOr({"PATCH", {"admin", "users", std::string(login)}, {}, json::write(request)},
               fmt::format("set password for {}", quote(login)));
    if (!edited) return fail(edited.error());
    return ok();
}

Result<std::string> ForgejoClient::createToken(std::string_view login, std::string_view password,
                                               std::string_view name,
                                               const std::vector<std::string>& scopes) const {
    const nlohmann::json request = {{"name", name}, {"scopes", scopes}};
    RestCall call{"POST", {"users", std::string(login), "tokens"}, {}, json::write(request)};
    // Replaces the client's token for this one call, so the request is made as the account itself;
    // the client's own authentication is unchanged.
    call.auth = net::RestAuth::basic(std::string(login), std::string(password));
    auto answer = rest_.send(call);
    if (!answer) return fail(answer.error());
    // Tested before the general check below, which would also catch 400 but without the hint about
    // the token name.
    if (answer->status == 400) {
        // The name carries the time in whole seconds: a second run within the same second asks
        // for a name the account already has.
        return fail(Error(
            fmt::format("generate token for {}: HTTP 400: {} (token name {} is "
                        "already taken; run again a second later)",
                        quote(login), serverBodyForMessage(trimSpace(answer->body)), quote(name)),
            ErrorKind::Refused));
    }
    if (!answer->succeeded()) {
        return fail(contextRefusal(fmt::format("generate token for {}", quote(login)), *answer));
    }
    return std::move(answer->body);
}

Result<void> ForgejoClient::addCollaborator(const RepoName& repo, std::string_view login) const {
    const nlohmann::json request = {{"permission", "write"}};
    // 204 grants (also when the account already is a collaborator); 422 means the account does
    // not exist or the request was refused, which must not pass as a grant.
    auto added = bodyOr(
        {"PUT", repoPath(repo, {"collaborators", std::string(login)}), {}, json::write(request)},
        fmt::format("add collaborator {} to {}/{}", quote(login), repo.owner, repo.name));
    if (!added) return fail(added.error());
    return ok();
}

Result<bool> ForgejoClient::isCollaborator(const RepoName& repo, std::string_view user) const {
    const RestCall call{"GET", repoPath(repo, {"collaborators", std::string(user)})};
    auto answer = rest_.send(call);
    // A transport failure is returned as an error, so it cannot be read as "not a collaborator".
    if (!answer) return fail(answer.error());
    if (answer->status == 204) return true;
    if (answer->status == 404) return false;
    // Reached by any status but 204 and 404, even another 2xx such as 200, because only those two
    // are taken as an answer.
    return fail(rest_.refusal(call, *answer));
}

Result<std::string> ForgejoClient::migrateRepo(std::string request) const {
    RestCall call{"POST", {"repos", "migrate"}, {}, std::move(request)};
    // Set on the call alone, so this request may take 30 seconds while others keep the client's
    // limit.
    call.limit = kMigrateLimit;
    auto answer = rest_.send(call);
    if (!answer) return fail(answer.error());
    // Picked out before the general refusal so that callers can tell an existing repository from
    // other failures by the kind Conflict.
    if (answer->status == 409) {
        return fail(Error("repository already exists on Forgejo", ErrorKind::Conflict));
    }
    // `send` does not judge the status, so the client's standard refusal has to be asked for
    // explicitly.
    if (!answer->succeeded()) return fail(rest_.refusal(call, *answer));
    return std::move(answer->body);
}

}  // namespace orvak::forge
