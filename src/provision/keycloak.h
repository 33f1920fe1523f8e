#pragma once
// The script `keycloak add-user` runs inside the Keycloak workload: log the admin tool in with the
// workload's own administrator password, then create the user.

#include <string>
#include <string_view>
#include <vector>

namespace orvak::provision {

/// The attributes of the user to create.
struct KeycloakUser {
    std::string email;
    std::string firstName;
    std::string lastName;
    std::string realm;
};

/// `value` as one POSIX shell word that reads back as exactly `value`: '' when empty, else the
/// value in single quotes with each ' written as '\''. Nothing inside is expanded or run.
std::string shellQuote(std::string_view value);

/// The `bash -c` script: the login command, " && ", and the create command with every user value
/// quoted.
std::string keycloakScript(const KeycloakUser& user);

/// The arguments of `kubectl`: -n <namespace> exec <workload> -- bash -c <script>.
std::vector<std::string> keycloakKubectlArgs(std::string_view ns, std::string_view workload,
                                             const KeycloakUser& user);

}  // namespace orvak::provision
