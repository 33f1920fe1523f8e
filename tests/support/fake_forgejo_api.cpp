/*
 * Serves a small part of the Forgejo REST API from in-memory repositories. The add functions build
 * complete JSON objects from defaults plus the caller's fields and file them under a repository;
 * the server's fallback hands requests to handle(), which checks the token, splits the path, finds
 * the repository and answers from those same objects. POST requests change that state too, so a
 * comment, pull request or merge shows up in later GETs. The add functions, handle() and the
 * getters share one non-recursive mutex, so code that holds it must not call another function that
 * takes it. A separate helper writes a shell script that plays the part of kubectl.
 */
#include "support/fake_forgejo_api.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace orvak::testing {

namespace {

using nlohmann::json;

constexpr std::string_view kReposPrefix = "/api/v1/repos/";
// A const char* rather than a string_view, because the code joins it to std::string with +, which
// C++20 does not offer for string_view.
constexpr const char* kWebBase = "https://forge.example/";

// Each user gets the same id, so accounts in answers can be told apart by login but not by id.
json user(const std::string& login) {
    return {{"id", 7},
            {"login", login},
            {"login_name", ""},
            {"full_name", ""},
            {"email", login + "@noreply.forgejo.test"},
            {"avatar_url", std::string(kWebBase) + "avatars/" + login},
            {"html_url", std::string(kWebBase) + login},
            {"language", ""},
            {"is_admin", false},
            {"username", login}};
}

// `fields` merged over `base`; a "user" given as a login string becomes a user object.
json merged(json base, const json& fields) {
    // The merge is shallow: a field replaces the whole default value under its key, so passing an
    // object for "head" discards the default branch object instead of filling its gaps.
    for (const auto& [key, value] : fields.items()) base[key] = value;
    // A "user" that is already an object is left alone, which lets addPull() pass its expanded
    // user on to addIssue().
    if (base.contains("user") && base["user"].is_string()) {
        base["user"] = user(base["user"].get<std::string>());
    }
    return base;
}

// Label and ref are the same string and the sha is fixed, so branches differ by name alone.
json branch(const std::string& ref) {
    return {{"label", ref},
            {"ref", ref},
            {"sha", "0123456789abcdef0123456789abcdef01234567"},
            {"repo_id", 1}};
}

json apiError(const std::string& message) {
    return {{"message", message}, {"url", std::string(kWebBase) + "api/swagger"}};
}

FakeResponse error(int status, const std::string& message) {
    return FakeResponse::json(status, apiError(message).dump());
}

FakeResponse notFound() {
    json body = apiError("The target couldn't be found.");
    body["errors"] = json::array();
    return FakeResponse::json(404, body.dump());
}

// `total` is passed separately because `items` may be a single page: with 45 matches and a page of
// 30, the body holds 30 entries and the header says 45.
FakeResponse list(const json& items, std::size_t total) {
    FakeResponse response = FakeResponse::json(200, items.dump());
    response.headers.emplace_back("X-Total-Count", std::to_string(total));
    return response;
}

// Accepts text only if the whole of it is a number in range. "12" gives 12, while "", "12a" and a
// value too large for 64 bits give nullopt, which the callers turn into a 404 or a default.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The path's segments after the prefix.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        // When no slash is left, `slash` is npos and substr() takes the remainder. "a/b/" gives
        // "a" and "b" with no empty last segment, whereas "a//b" keeps an empty one in the middle.
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Page `page` (from 1) of `limit` items of `items`.
json page(const std::vector<json>& items, const RecordedRequest& request, std::size_t fallback) {
    // A missing, malformed, zero or negative limit falls back to `fallback`, and a page below 1 or
    // unreadable counts as page 1.
    const auto limit = number(request.queryParam("limit")).value_or(0);
    const auto pageNumber =
        std::max<std::int64_t>(1, number(request.queryParam("page")).value_or(1));
    const std::size_t size = limit > 0 ? static_cast<std::size_t>(limit) : fallback;
    // With limit=2 and page=3, start is 4 and the loop copies items 4 and 5. A page past the end
    // skips the loop and yields an empty array, not an error.
    const std::size_t start = static_cast<std::size_t>(pageNumber - 1) * size;
    json out = json::array();
    for (std::size_t i = start; i < items.size() && i < start + size; ++i) out.push_back(items[i]);
    return out;
}

// Newest first: descending "id".
std::vector<json> newestFirst(std::vector<json> items) {
    // The sort works on the by-value copy, so the stored order stays as added. Being stable, it
    // keeps entries with equal ids in the order they were added.
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        return a.value("id", std::int64_t{0}) > b.value("id", std::int64_t{0});
    });
    return items;
}

}  // namespace

// The state of one repository. handle() reads and changes it while holding the forge's mutex; the
// struct does no locking of its own.
struct FakeForgejoApi::Repo {
    std::string name;
    std::vector<json> issues;  // pull requests are issues too, with their pull object kept aside
    std::vector<json> pulls;
    // Each comment is paired with the number of its issue or pull request. One list serves both,
    // since they share a number sequence.
    std::vector<std::pair<std::int64_t, json>> comments;
    std::vector<json> runs;
    std::vector<json> tasks;
    std::vector<json> workflows;
    std::vector<std::string> collaborators;

    // Returns the first issue with that number, or null. The pointer goes into the vector, so it
    // is valid only until an issue is added.
    json* findIssue(std::int64_t n) {
        for (auto& issue : issues)
            if (issue["number"] == n) return &issue;
        return nullptr;
    }
    json* findPull(std::int64_t n) {
        for (auto& pull : pulls)
            if (pull["number"] == n) return &pull;
        return nullptr;
    }
};

// `ca_` is declared before `server_` and is therefore ready when the server is built from it. The
// fallback is set in the body, once all members exist, because it captures `this` and handle()
// uses the mutex and the repositories.
FakeForgejoApi::FakeForgejoApi(std::string token)
    : token_(std::move(token)), server_(std::make_unique<FakeHttpServer>(ca_)) {
    server_->setFallback([this](const RecordedRequest& request) { return handle(request); });
}

// The tag argument selects a server built without the CA. `ca_` is still constructed, so caPath()
// keeps working in this mode.
FakeForgejoApi::FakeForgejoApi(std::string token, PlainHttp)
    : token_(std::move(token)), server_(std::make_unique<FakeHttpServer>()) {
    server_->setFallback([this](const RecordedRequest& request) { return handle(request); });
}

// The server goes first because its fallback uses this object. Members are destroyed in reverse
// order of declaration, so without the reset the mutex and the repositories, declared after
// `server_`, would be gone before it.
FakeForgejoApi::~FakeForgejoApi() { server_.reset(); }

std::string FakeForgejoApi::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

// Finds the repository or creates it on first use, so tests need not declare one beforehand. It
// takes no lock: the caller must hold `mu_`. Each Repo sits behind a unique_ptr, so a returned
// reference stays valid when `repos_` grows.
FakeForgejoApi::Repo& FakeForgejoApi::repo(const std::string& name) {
    for (auto& [key, value] : repos_)
        if (key == name) return *value;
    repos_.emplace_back(name, std::make_unique<Repo>());
    repos_.back().second->name = name;
    return *repos_.back().second;
}

void FakeForgejoApi::addIssue(const std::string& repoName, std::int64_t n, const json& fields) {
    std::lock_guard lock(mu_);
    const std::string web = kWebBase + repoName + "/issues/" + std::to_string(n);
    json issue = {{"id", 5000 + n},
                  {"url", web},
                  {"html_url", web},
                  {"number", n},
                  {"user", user("dorvel")},
                  {"original_author", ""},
                  {"original_author_id", 0},
                  {"title", ""},
                  {"body", ""},
                  {"ref", ""},
                  {"assets", json::array()},
                  {"labels", json::array()},
                  {"milestone", nullptr},
                  {"assignee", nullptr},
                  {"assignees", nullptr},
                  {"state", "open"},
                  {"is_locked", false},
                  {"comments", 0},
                  {"created_at", "2025-01-31T10:00:00Z"},
                  {"updated_at", "2025-01-31T10:00:00Z"},
                  {"closed_at", nullptr},
                  {"due_date", nullptr},
                  {"pull_request", nullptr}};
    // A number that is already present is not replaced: the second issue is appended, and
    // findIssue() goes on returning the first.
    repo(repoName).issues.push_back(merged(std::move(issue), fields));
}

void FakeForgejoApi::addComment(const std::string& repoName, std::int64_t n, const json& fields) {
    std::lock_guard lock(mu_);
    // The counter is shared by all repositories and with comments posted through the API, so
    // default ids do not repeat. An "id" in `fields` overrides the stored id, but not the one
    // already built into html_url.
    const std::int64_t id = nextCommentId_++;
    json comment = {{"id", id},
                    {"html_url", kWebBase + repoName + "/issues/" + std::to_string(n) +
                                     "#issuecomment-" + std::to_string(id)},
                    {"pull_request_url", ""},
                    {"issue_url", kWebBase + repoName + "/issues/" + std::to_string(n)},
                    {"user", user("dorvel")},
                    {"original_author", ""},
                    {"original_author_id", 0},
                    {"body", ""},
                    {"assets", json::array()},
                    {"created_at", "2025-02-01T09:15:00Z"},
                    {"updated_at", "2025-02-01T09:15:00Z"}};
    repo(repoName).comments.emplace_back(n, merged(std::move(comment), fields));
}

void FakeForgejoApi::addPull(const std::string& repoName, std::int64_t n, const json& fields) {
    const std::string web = kWebBase + repoName + "/pulls/" + std::to_string(n);
    json pull = {{"id", 8000 + n},
                 {"url", web},
                 {"number", n},
                 {"user", user("dorvel")},
                 {"title", ""},
                 {"body", ""},
                 {"labels", json::array()},
                 {"milestone", nullptr},
                 {"assignee", nullptr},
                 {"assignees", nullptr},
                 {"state", "open"},
                 {"is_locked", false},
                 {"comments", 0},
                 {"html_url", web},
                 {"diff_url", web + ".diff"},
                 {"patch_url", web + ".patch"},
                 {"mergeable", true},
                 {"merged", false},
                 {"merged_at", nullptr},
                 {"merge_commit_sha", nullptr},
                 {"merged_by", nullptr},
                 {"base", branch("main")},
                 {"head", branch("feature")},
                 {"merge_base", "0123456789abcdef0123456789abcdef01234567"},
                 {"draft", false},
                 {"created_at", "2025-01-31T10:00:00Z"},
                 {"updated_at", "2025-01-31T10:00:00Z"},
                 {"closed_at", nullptr}};
    pull = merged(std::move(pull), fields);
    // Lets tests write "head": "topic" in place of a branch object. The expansion has to come
    // before storing, because the duplicate check in handle() reads ["head"]["ref"] and
    // ["base"]["ref"].
    for (const char* side : {"head", "base"}) {
        if (pull[side].is_string()) pull[side] = branch(pull[side].get<std::string>());
    }
    // The twin issue makes the pull request reachable under issues/N, which is where its comments
    // are read and posted. Its html_url points at /pulls/, and comments posted there inherit that
    // address.
    addIssue(repoName, n,
             {{"title", pull["title"]},
              {"body", pull["body"]},
              {"state", pull["state"]},
              {"user", pull["user"]},
              {"html_url", web},
              {"pull_request", {{"merged", false}, {"draft", false}, {"html_url", web}}}});
    // Locked only now because addIssue() takes the same mutex; holding it across that call would
    // deadlock.
    std::lock_guard lock(mu_);
    repo(repoName).pulls.push_back(std::move(pull));
}

void FakeForgejoApi::addRun(const std::string& repoName, const json& fields) {
    json run = {{"id", 0},
                {"title", ""},
                {"repository_id", 1},
                {"workflow_id", "ci.yml"},
                {"index_in_repo", 0},
                {"trigger_event", "push"},
                {"event", "push"},
                {"is_fork_pull_request", false},
                {"is_ref_deleted", false},
                {"commit_sha", "0123456789abcdef0123456789abcdef01234567"},
                {"prettyref", "main"},
                {"status", "success"},
                {"need_approval", false},
                {"approved_by", 0},
                {"event_payload", "{}"},
                {"trigger_user", user("dorvel")},
                {"ScheduleID", 0},
                {"started", "2025-02-01T09:00:00Z"},
                {"stopped", "2025-02-01T09:01:35Z"},
                {"created", "2025-02-01T09:00:00Z"},
                {"updated", "2025-02-01T09:01:35Z"},
                {"duration", 95000000000}};
    run = merged(std::move(run), fields);
    // Built after the merge because it needs the final index_in_repo: 12 gives
    // ".../actions/runs/12". An html_url passed in `fields` is overwritten.
    run["html_url"] = kWebBase + repoName + "/actions/runs/" +
                      std::to_string(run["index_in_repo"].get<std::int64_t>());
    std::lock_guard lock(mu_);
    repo(repoName).runs.push_back(std::move(run));
}

void FakeForgejoApi::addTask(const std::string& repoName, const json& fields) {
    json task = {{"id", 0},
                 {"name", "build"},
                 {"head_branch", "main"},
                 {"head_sha", "0123456789abcdef0123456789abcdef01234567"},
                 {"run_number", 0},
                 {"event", "push"},
                 {"display_title", ""},
                 {"status", "success"},
                 {"workflow_id", "ci.yml"},
                 {"url", ""},
                 {"created_at", "2025-02-01T09:00:00Z"},
                 {"updated_at", "2025-02-01T09:01:35Z"},
                 {"run_started_at", "2025-02-01T09:00:00Z"}};
    task = merged(std::move(task), fields);
    // As with runs, the address follows the merged run_number, so a "url" in `fields` has no
    // effect.
    task["url"] = kWebBase + repoName + "/actions/runs/" +
                  std::to_string(task["run_number"].get<std::int64_t>());
    std::lock_guard lock(mu_);
    repo(repoName).tasks.push_back(std::move(task));
}

void FakeForgejoApi::addCollaborator(const std::string& repoName, const std::string& login) {
    std::lock_guard lock(mu_);
    repo(repoName).collaborators.push_back(login);
}

void FakeForgejoApi::addWorkflow(const std::string& repoName, const std::string& name,
                                 const std::string& type) {
    // The name is stored both alone and inside the path. Dispatch requests are matched against the
    // bare name, such as "ci.yml".
    const std::string path = ".forgejo/workflows/" + name;
    const std::string api = std::string("https://forge.example/api/v1/repos/") + repoName;
    json entry = {{"name", name},
                  {"path", path},
                  {"sha", "89abcdef0123456789abcdef0123456789abcdef"},
                  {"last_commit_sha", "0123456789abcdef0123456789abcdef01234567"},
                  {"type", type},
                  {"size", type == "file" ? 512 : 0},
                  {"encoding", nullptr},
                  {"content", nullptr},
                  {"target", nullptr},
                  {"url", api + "/contents/" + path + "?ref=main"},
                  {"html_url", kWebBase + repoName + "/src/branch/main/" + path},
                  {"git_url", api + "/git/blobs/89abcdef0123456789abcdef0123456789abcdef"},
                  {"download_url", kWebBase + repoName + "/raw/branch/main/" + path},
                  {"submodule_git_url", nullptr},
                  {"_links", {{"self", api + "/contents/" + path + "?ref=main"}}}};
    std::lock_guard lock(mu_);
    repo(repoName).workflows.push_back(std::move(entry));
}

void FakeForgejoApi::ignoreRefFilter(bool ignore) {
    std::lock_guard lock(mu_);
    ignoreRef_ = ignore;
}

// Returns a copy taken under the lock, so a test can inspect it while the server keeps answering.
// Comments added with addComment() are not in it.
std::vector<json> FakeForgejoApi::postedComments() const {
    std::lock_guard lock(mu_);
    return posted_;
}

std::vector<DispatchedWorkflow> FakeForgejoApi::dispatches() const {
    std::lock_guard lock(mu_);
    return dispatches_;
}

FakeResponse FakeForgejoApi::handle(const RecordedRequest& request) {
    // Checked before anything else, so a bad token gets 401 even for an unknown path or
    // repository. No lock is needed, as `token_` does not change after construction.
    if (request.header("Authorization") != "token " + token_) {
        return error(401, "token is required");
    }
    std::string_view path = request.path;
    if (path.substr(0, kReposPrefix.size()) != kReposPrefix) return notFound();
    // For "/api/v1/repos/o/r/issues/4/comments" the parts are o, r, issues, 4 and comments;
    // repoName becomes "o/r" and `rest` starts at "issues".
    const auto parts = segments(path.substr(kReposPrefix.size()));
    // Guarantees that `rest` has at least one element, which the rest[0] tests below rely on.
    if (parts.size() < 3) return notFound();
    const std::string repoName = parts[0] + "/" + parts[1];
    const std::vector<std::string> rest(parts.begin() + 2, parts.end());
    const std::string& method = request.method;

    // Held until the answer is built, since `r` and the issue and pull pointers below refer to
    // shared state. Nothing called from here on may lock `mu_` again.
    std::lock_guard lock(mu_);
    // Searched by hand instead of through repo(), which would create the repository and turn a 404
    // into an empty success.
    Repo* found = nullptr;
    for (auto& [key, value] : repos_)
        if (key == repoName) found = value.get();
    if (found == nullptr) return notFound();
    Repo& r = *found;
    // With exceptions off, an empty or malformed body parses to a discarded value, for which
    // is_object() is false. The handlers that need a body test that before reading keys.
    const json body = json::parse(request.body, nullptr, false);

    if (rest[0] == "issues" && rest.size() >= 2) {
        const auto n = number(rest[1]);
        // A segment that is not a number, as in issues/abc, takes the same 404 path as an unknown
        // number.
        json* issue = n ? r.findIssue(*n) : nullptr;
        if (issue == nullptr) return notFound();
        if (rest.size() == 2 && method == "GET") return FakeResponse::json(200, issue->dump());
        if (rest.size() == 3 && rest[2] == "comments" && method == "GET") {
            json items = json::array();
            for (const auto& [issueNumber, comment] : r.comments)
                if (issueNumber == *n) items.push_back(comment);
            return list(items, items.size());
        }
        if (rest.size() == 3 && rest[2] == "comments" && method == "POST") {
            // The order matters: on a const json, operator[] requires the key to exist, so
            // contains() must come first. An empty string passes as a body.
            if (!body.is_object() || !body.contains("body") || !body["body"].is_string()) {
                return error(422, "[Body]: Required");
            }
            const std::int64_t id = nextCommentId_++;
            json comment = {{"id", id},
                            {"html_url", (*issue)["html_url"].get<std::string>() +
                                             "#issuecomment-" + std::to_string(id)},
                            {"pull_request_url", ""},
                            {"issue_url", (*issue)["html_url"]},
                            {"user", user("claude-kiv-1")},
                            {"original_author", ""},
                            {"original_author_id", 0},
                            {"body", body["body"]},
                            {"assets", json::array()},
                            {"created_at", "2025-02-02T12:00:00Z"},
                            {"updated_at", "2025-02-02T12:00:00Z"}};
            // Stored twice on purpose: in the repository, so that the next GET lists it, and in
            // `posted_`, so that postedComments() can tell it from prepared data.
            r.comments.emplace_back(*n, comment);
            posted_.push_back(comment);
            return FakeResponse::json(201, comment.dump());
        }
        return notFound();
    }

    if (rest[0] == "collaborators" && rest.size() == 2 && method == "GET") {
        const bool listed = std::find(r.collaborators.begin(), r.collaborators.end(), rest[1]) !=
                            r.collaborators.end();
        return listed ? FakeResponse{204, "", "", {}} : notFound();
    }

    if (rest[0] == "pulls" && rest.size() == 1 && method == "GET") {
        // Without a state parameter only open pull requests are listed; "all" switches the filter
        // off. The order is that of insertion, not newest first.
        const std::string state =
            request.queryParam("state").empty() ? std::string("open") : request.queryParam("state");
        std::vector<json> matching;
        for (const auto& pull : r.pulls)
            if (state == "all" || pull["state"] == state) matching.push_back(pull);
        return list(page(matching, request, 30), matching.size());
    }
    if (rest[0] == "pulls" && rest.size() == 1 && method == "POST") {
        if (!body.is_object()) return error(422, "[Title]: Required");
        const std::string title = body.value("title", "");
        const std::string head = body.value("head", "");
        const std::string base = body.value("base", "");
        if (title.empty()) return error(422, "[Title]: Required");
        if (head.empty() || base.empty()) return notFound();
        // Only an open pull request with the same head and base conflicts. Once it is merged its
        // state is "closed", and the same pair can be proposed again.
        for (const auto& pull : r.pulls) {
            if (pull["state"] == "open" && pull["head"]["ref"] == head &&
                pull["base"]["ref"] == base) {
                return error(409, "pull request already exists for these targets [head_branch: " +
                                      head + ", base_branch: " + base + "]");
            }
        }
        // Issues and pull requests share one sequence, and each pull request is in `issues` as
        // well, so scanning that list is enough. Issues 3 and 7 give 8; an empty repository gives
        // 1.
        std::int64_t next = 1;
        for (const auto& issue : r.issues)
            next = std::max(next, issue["number"].get<std::int64_t>() + 1);
        const std::string web = kWebBase + repoName + "/pulls/" + std::to_string(next);
        json pull = {{"id", 8000 + next},
                     {"number", next},
                     {"user", user("claude-kiv-1")},
                     {"title", title},
                     {"body", body.value("body", "")},
                     {"state", "open"},
                     {"html_url", web},
                     {"url", web},
                     {"merged", false},
                     {"mergeable", true},
                     {"head", branch(head)},
                     {"base", branch(base)},
                     {"created_at", "2025-02-02T12:00:00Z"},
                     {"updated_at", "2025-02-02T12:00:00Z"}};
        r.pulls.push_back(pull);
        // A reduced issue entry with what later requests need: "number" for findIssue() and for
        // the next number, and "html_url" for posting comments. Without it, comments on the new
        // pull request would get 404.
        r.issues.push_back({{"number", next}, {"title", title}, {"html_url", web}});
        return FakeResponse::json(201, pull.dump());
    }
    if (rest[0] == "pulls" && rest.size() >= 2) {
        const auto n = number(rest[1]);
        json* pull = n ? r.findPull(*n) : nullptr;
        if (pull == nullptr) return notFound();
        if (rest.size() == 2 && method == "GET") return FakeResponse::json(200, pull->dump());
        if (rest.size() == 3 && rest[2] == "merge" && method == "POST") {
            static const std::vector<std::string> styles = {
                "merge",          "rebase", "rebase-merge", "squash", "fast-forward-only",
                "manually-merged"};
            // A missing or non-object body yields an empty style, which is not in the list and so
            // ends in 422.
            const std::string style = body.is_object() ? body.value("Do", "") : "";
            if (std::find(styles.begin(), styles.end(), style) == styles.end()) {
                return error(422, "[Do]: In");
            }
            // Comes after the style check, so a repeated merge with an unknown style answers 422
            // and one with a valid style 405.
            if ((*pull)["merged"] == true) return error(405, "PR already merged");
            (*pull)["merged"] = true;
            (*pull)["state"] = "closed";
            return FakeResponse{200, "", "", {}};
        }
        return notFound();
    }

    if (rest[0] == "actions" && rest.size() == 2 && rest[1] == "runs" && method == "GET") {
        const std::string ref = request.queryParam("ref");
        const std::string runNumber = request.queryParam("run_number");
        std::vector<json> matching;
        for (const auto& run : newestFirst(r.runs)) {
            const std::string pretty = run["prettyref"].get<std::string>();
            // Rebuilds the full ref from the short form: "#12" becomes "refs/pull/12/head" and
            // "main" becomes "refs/heads/main". The filter compares full refs, so ref=main matches
            // nothing while ref=refs/heads/main does.
            const std::string fullRef = pretty.rfind('#', 0) == 0
                                            ? "refs/pull/" + pretty.substr(1) + "/head"
                                            : "refs/heads/" + pretty;
            if (!ref.empty() && !ignoreRef_ && fullRef != ref) continue;
            // Compared as text, so run_number=7 finds run 7 but run_number=07 does not.
            if (!runNumber.empty() &&
                std::to_string(run["index_in_repo"].get<std::int64_t>()) != runNumber) {
                continue;
            }
            matching.push_back(run);
        }
        // total_count is taken after filtering but before paging, so a client can tell whether
        // more pages follow.
        json answer = {{"total_count", matching.size()},
                       {"workflow_runs", page(matching, request, 30)}};
        return FakeResponse::json(200, answer.dump());
    }
    if (rest[0] == "actions" && rest.size() == 2 && rest[1] == "tasks" && method == "GET") {
        const auto tasks = newestFirst(r.tasks);
        json answer = {{"total_count", tasks.size()}, {"workflow_runs", page(tasks, request, 30)}};
        return FakeResponse::json(200, answer.dump());
    }
    // Of the contents endpoint only this directory is served; other paths fall through to the
    // final 404.
    if (rest[0] == "contents" && method == "GET" && request.path.ends_with("/.forgejo/workflows")) {
        // The directory exists only once a workflow has been added, so an empty one answers 404
        // rather than an empty array.
        if (r.workflows.empty()) {
            return error(404, "object does not exist [id: , rel_path: .forgejo]");
        }
        return FakeResponse::json(200, json(r.workflows).dump());
    }
    if (rest[0] == "actions" && rest.size() == 4 && rest[1] == "workflows" &&
        rest[3] == "dispatches" && method == "POST") {
        const bool known = std::any_of(r.workflows.begin(), r.workflows.end(),
                                       [&](const json& w) { return w["name"] == rest[2]; });
        // An unknown workflow is reported before a missing ref, so a request with both problems
        // gets 404, not 422.
        if (!known) return error(404, "workflow not found");
        const std::string ref = body.is_object() ? body.value("ref", "") : "";
        if (ref.empty()) return error(422, "ref is required");
        // The ref is recorded exactly as sent. No run is created, so a test that expects one to
        // appear must call addRun() itself.
        dispatches_.push_back({repoName, rest[2], ref});
        return FakeResponse{204, "", "", {}};
    }
    // Also reached when the resource is known but the method is not handled, so such requests get
    // 404 rather than 405.
    return notFound();
}

std::string writeFakeKubectl(const TempDir& dir, const std::string& dataFile,
                             const std::string& stderrText, int exitCode) {
    // The shell's printf repeats its format for each argument, giving one per line, and >
    // truncates the file, so it holds the arguments of the latest call. The paths and `stderrText`
    // stand inside single quotes in the script and must not contain one themselves.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("kubectl-args") + "'\n";
    if (!stderrText.empty()) script += "printf '%s\\n' '" + stderrText + "' >&2\n";
    // Called by absolute path so that the script works whatever $PATH holds. The data comes after
    // the standard error text, so a test can have both output and a failing exit code.
    if (!dataFile.empty()) script += "/bin/cat '" + dataFile + "'\n";
    // The explicit exit sets the status; otherwise the script would return that of its last
    // command.
    script += "exit " + std::to_string(exitCode) + "\n";
    return dir.writeFile("kubectl", script, 0755);
}

}  // namespace orvak::testing
