#pragma once
// A fake Forgejo over HTTPS for the administration commands, answering like the real API: exact
// user look-up, account creation, password change, token issue with HTTP Basic authentication,
// collaborator grants and repository migration. It keeps accounts, tokens and grants so that runs
// can be repeated against it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace orvak::testing {

class TestCa;

/// What the forge holds for one account.
struct FakeForgejoUser {
    std::string email;
    std::string password;
    std::set<std::string> tokenNames;
};

/// The fake. Thread-safe.
class FakeForgejoAdmin {
public:
    /// Serves HTTPS with `ca`'s certificate; requests must carry "token <adminToken>" (or, for
    /// token issue, the account's own Basic credentials).
    FakeForgejoAdmin(const TestCa& ca, std::string adminToken);
    ~FakeForgejoAdmin();
    FakeForgejoAdmin(const FakeForgejoAdmin&) = delete;
    FakeForgejoAdmin& operator=(const FakeForgejoAdmin&) = delete;

    /// "127.0.0.1:PORT", the value for --host.
    std::string host() const;

    /// Adds an existing account.
    void addUser(const std::string& login, const std::string& email, const std::string& password);
    /// Adds a repository that collaborators can be granted on ("owner/name").
    void addRepo(const std::string& fullName);

    /// The account, if it exists.
    std::optional<FakeForgejoUser> user(const std::string& login) const;
    /// The logins granted write access on a repository.
    std::set<std::string> collaborators(const std::string& fullName) const;
    /// Every token issued so far (its sha1), in order.
    std::vector<std::string> issuedTokens() const;
    /// The migration bodies received.
    std::vector<std::string> migrations() const;

    /// The underlying server: its records, and routes that override an answer.
    FakeHttpServer& server() { return *server_; }

private:
    FakeResponse handle(const RecordedRequest& request);
    FakeResponse handleUsers(const RecordedRequest& request, const std::string& rest);
    FakeResponse handleRepos(const RecordedRequest& request, const std::string& rest);

    std::string adminToken_;
    mutable std::mutex mu_;
    std::map<std::string, FakeForgejoUser> users_;
    std::map<std::string, std::set<std::string>> repos_;
    std::vector<std::string> tokens_;
    std::vector<std::string> migrations_;
    std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace orvak::testing
