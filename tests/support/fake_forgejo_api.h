#pragma once
// A fake Forgejo REST API (v1) over HTTPS on 127.0.0.1, answering like the real service: issues
// and their comments, pull requests (create, list, view, merge), Actions runs and tasks (inside
// the "workflow_runs" wrapper, newest first), the workflow directory listing and workflow
// dispatch, and whether a user is a collaborator. Lists carry X-Total-Count. Every request must
// carry "Authorization: token <token>"; others get 401. Point SSL_CERT_FILE at caPath() to trust
// it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/test_ca.h"

namespace orvak::testing {

/// One workflow dispatch the forge received.
struct DispatchedWorkflow {
    std::string repo;
    std::string file;
    std::string ref;
};

/// The fake forge. Thread-safe; data may be added while it serves.
class FakeForgejoApi {
public:
    /// A forge that accepts `token`, over HTTPS.
    explicit FakeForgejoApi(std::string token = "forge-token");
    /// The same forge over plain HTTP, as a forge behind --forgejo-url http://... is reached.
    struct PlainHttp {};
    FakeForgejoApi(std::string token, PlainHttp);
    ~FakeForgejoApi();
    FakeForgejoApi(const FakeForgejoApi&) = delete;
    FakeForgejoApi& operator=(const FakeForgejoApi&) = delete;

    /// "127.0.0.1:PORT", the value for the commands' --host.
    std::string host() const;
    /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", the value for --forgejo-url.
    std::string url() const { return server_->url(); }
    /// The CA certificate to trust.
    const std::string& caPath() const { return ca_.caPath(); }
    /// The underlying server, for raw requests and for overriding answers.
    FakeHttpServer& server() { return *server_; }
    const FakeHttpServer& server() const { return *server_; }

    /// Adds an issue of `repo`; `fields` (title, body, state, user, created_at, ...) override the
    /// defaults of a complete issue object.
    void addIssue(const std::string& repo, std::int64_t number, const nlohmann::json& fields);
    /// Adds a comment (body, user, created_at, ...) to issue or pull request `number`.
    void addComment(const std::string& repo, std::int64_t number, const nlohmann::json& fields);
    /// Adds a pull request (title, state, body, head, base, user, ...); it is also an issue.
    void addPull(const std::string& repo, std::int64_t number, const nlohmann::json& fields);
    /// Adds an Actions run; `fields` must hold "id" and "index_in_repo" (lists are newest first by
    /// id).
    void addRun(const std::string& repo, const nlohmann::json& fields);
    /// Adds an Actions task; `fields` must hold "id" and "run_number" (listed newest first by id).
    void addTask(const std::string& repo, const nlohmann::json& fields);
    /// Adds a file under .forgejo/workflows.
    void addWorkflow(const std::string& repo, const std::string& name,
                     const std::string& type = "file");
    /// Makes `login` a collaborator of `repo`: GET repos/{repo}/collaborators/{login} answers 204
    /// (for anyone else 404, as the forge answers).
    void addCollaborator(const std::string& repo, const std::string& login);
    /// Whether the runs endpoint ignores its `ref` filter, as servers before version 15 do.
    void ignoreRefFilter(bool ignore);

    /// The comments posted through the API, as stored objects.
    std::vector<nlohmann::json> postedComments() const;
    /// The workflow dispatches received.
    std::vector<DispatchedWorkflow> dispatches() const;

private:
    struct Repo;
    FakeResponse handle(const RecordedRequest& request);
    Repo& repo(const std::string& name);

    TestCa ca_;
    std::string token_;
    std::unique_ptr<FakeHttpServer> server_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::unique_ptr<Repo>>> repos_;
    std::vector<nlohmann::json> posted_;
    std::vector<DispatchedWorkflow> dispatches_;
    std::int64_t nextCommentId_ = 1000;
    bool ignoreRef_ = false;
};

/// Writes an executable `kubectl` script into `dir` standing in for kubectl exec into the Forgejo
/// pod: it records its arguments, one per line, in `dir`/kubectl-args, writes `stderrText` on
/// standard error, streams the file `dataFile` (when not empty) and exits with `exitCode`. It uses
/// no program from $PATH. Returns the script's path.
std::string writeFakeKubectl(const TempDir& dir, const std::string& dataFile,
                             const std::string& stderrText = "", int exitCode = 0);

}  // namespace orvak::testing
