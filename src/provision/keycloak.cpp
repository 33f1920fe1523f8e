/*
 * Builds the kubectl arguments that create a Keycloak user, without running anything. User values
 * pass through shellQuote into a script of two commands, which becomes the single argument after
 * `bash -c`. Namespace and workload stay outside that script as separate arguments and are not
 * quoted.
 */
#include "provision/keycloak.h"

#include <fmt/format.h>

namespace orvak::provision {
namespace {

constexpr const char* kTool = "/opt/bitnami/keycloak/bin/kcadm.sh";
// Both commands must name this same file: the login stores its session there and the creation
// reads it.
constexpr const char* kConfig = "/tmp/kcadm.config";

}  // namespace

std::string shellQuote(std::string_view value) {
    if (value.empty()) return "''";
    std::string quoted = "'";
    for (char c : value) {
        // Single quotes allow no escape inside them, so the word is closed, an escaped quote added
        // and the word reopened: O'Neil becomes 'O'\''Neil'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string keycloakScript(const KeycloakUser& user) {
    // The password variable stays in double quotes so the workload's shell expands it as one word;
    // the program never sees its value.
    const std::string login = fmt::format(
        "{} config credentials --config {} --server http://localhost:8080 --realm master --user "
        "keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
        kTool, kConfig);
    const std::string email = shellQuote(user.email);
    const std::string create = fmt::format(
        "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s "
        "emailVerified=true -s firstName={} -s lastName={}",
        kTool, kConfig, shellQuote(user.realm), email, email, shellQuote(user.firstName),
        shellQuote(user.lastName));
    // With "&&" the user is created only after a successful login.
    return login + " && " + create;
}

std::vector<std::string> keycloakKubectlArgs(std::string_view ns, std::string_view workload,
                                             const KeycloakUser& user) {
    return {"-n", std::string(ns), "exec", std::string(workload),
            "--", "bash",          "-c",   keycloakScript(user)};
}

}  // namespace orvak::provision
