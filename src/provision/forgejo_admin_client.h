#pragma once
// The administrator's side of slot provisioning on Forgejo: account existence, creation, password,
// token issue and collaborator grants, on the Forgejo client.

#include <string>
#include <string_view>

#include "base/result.h"
#include "forge/forgejo_client.h"

namespace orvak::provision {

/// One per command run: the Forgejo client of "https://<host>" with the administrator's token.
class ForgejoAdminClient {
public:
    ForgejoAdminClient(std::string_view host, std::string token);

    /// Whether the account exists: GET users/<login> answers 200 (exists) or 404 (missing).
    Result<bool> userExists(std::string_view login) const;
    /// Creates the account with `email` and a fresh random password.
    Result<void> createUser(std::string_view login, std::string_view email) const;
    /// Sets the account's password.
    Result<void> setPassword(std::string_view login, std::string_view password) const;
    /// Issues a token named "orvak-slot-<unix seconds>" with write:repository, write:issue and
    /// read:user scopes, authenticated as the account itself; returns its sha1.
    Result<std::string> generateToken(std::string_view login, std::string_view password) const;
    /// Makes the account a write collaborator on owner/repo.
    Result<void> addCollaborator(std::string_view owner, std::string_view repo,
                                 std::string_view login) const;

private:
    forge::ForgejoClient forgejo_;
};

}  // namespace orvak::provision
