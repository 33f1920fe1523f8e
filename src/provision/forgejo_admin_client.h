#pragma once
// The administrator's client for the Forgejo REST API (v1): account existence, creation,
// password, token issue and collaborator grants, each judged by its exact status codes.

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::provision {

/// The body and status code of one answer; no status is an error at this level.
struct AdminResponse {
    std::string body;
    int status = 0;
};

/// One per command run: base URL "https://<host>" (trailing '/' removed), the administrator's
/// token, and a client whose calls are bounded by 15 seconds each.
class ForgejoAdminClient {
public:
    ForgejoAdminClient(std::string_view host, std::string token);

    /// Sends `method` to <base>/api/v1/<path> (one leading '/' of `path` dropped; a query may
    /// follow) with the administrator's token and JSON headers. Fails only on transport errors.
    Result<AdminResponse> doRequest(std::string_view method, std::string_view path,
                                    std::string body = {}) const;
    /// The same, authenticated with HTTP Basic as `user` instead of the token.
    Result<AdminResponse> doBasicAuth(std::string_view method, std::string_view path,
                                      std::string_view user, std::string_view password,
                                      std::string body = {}) const;

    /// Whether the account exists: GET users/<login> answers 200 (exists) or 404 (missing).
    Result<bool> userExists(std::string_view login) const;
    /// Creates the account with `email` and a fresh random password (201 expected).
    Result<void> createUser(std::string_view login, std::string_view email) const;
    /// Sets the account's password (200 expected).
    Result<void> setPassword(std::string_view login, std::string_view password) const;
    /// Issues a token named "orvak-slot-<unix seconds>" with write:repository, write:issue and
    /// read:user scopes, authenticated as the account itself; returns its sha1.
    Result<std::string> generateToken(std::string_view login, std::string_view password) const;
    /// Makes the account a write collaborator on owner/repo (any 2xx is success).
    Result<void> addCollaborator(std::string_view owner, std::string_view repo,
                                 std::string_view login) const;

private:
    Result<AdminResponse> send(net::HttpRequest request) const;
    std::string url(std::string_view path) const;

    std::string baseUrl_;
    std::string token_;
    net::HttpClient client_;
};

}  // namespace orvak::provision
