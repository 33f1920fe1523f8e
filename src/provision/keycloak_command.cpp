// `keycloak add-user`: pre-registers a Google account in a Keycloak realm by running the admin
// tool inside the Keycloak workload.

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "provision/commands.h"
#include "provision/keycloak.h"
#include "shell/names.h"
#include "sys/process.h"

namespace orvak::provision {
namespace {

constexpr const char* kKeycloakLong =
    "Creates a Keycloak user with the given email address, enabling them to log in\n"
    "via Google SSO. The user is created with emailVerified=true and no password \u2014\n"
    "they authenticate exclusively through Google.\n"
    "\n"
    "Runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port-forwarding are required.\n"
    "\n"
    "Example:\n"
    "  orvak keycloak add-user --email jane.doe@gmail.com\n"
    "  orvak keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

Result<void> runAddUser(cli::Command& command) {
    // The values follow the field order of KeycloakUser: email, first name, last name, realm. All
    // four are strings, so a swapped pair would still compile.
    KeycloakUser user{command.flagString("email"), command.flagString("first-name"),
                      command.flagString("last-name"), command.flagString("realm")};
    // Tested ahead of the table so that a missing address gets this plain message rather than one
    // about its format.
    if (user.email.empty()) return fail("--email is required");
    // Each flag name serves both to fetch the value and to label the error, and the first failed
    // check ends the command before kubectl starts. The first and last names are absent because
    // they are optional free text, which reaches the script only through shellQuote. Namespace and
    // workload become kubectl arguments of their own, outside that quoting. The checks must share
    // one signature, or the list has no common element type.
    for (const auto& [flag, check] : {
             std::pair{"email", &shell::checkEmailAddress},
             std::pair{"realm", &shell::checkRealm},
             std::pair{"namespace", &shell::checkKubernetesLabel},
             std::pair{"workload", &shell::checkWorkload},
         }) {
        if (auto checked = check(flag, command.flagString(flag)); !checked) {
            return fail(checked.error());
        }
    }

    // The tools' own messages go straight to the terminal.
    sys::ProcessOptions options;
    options.stdoutMode = sys::ProcessOptions::Stdout::Inherit;
    options.stderrMode = sys::ProcessOptions::Stderr::Inherit;
    // The script travels as one list element with $KEYCLOAK_ADMIN_PASSWORD still unexpanded; the
    // bash inside the workload fills it in.
    const auto args =
        keycloakKubectlArgs(command.flagString("namespace"), command.flagString("workload"), user);
    if (auto run = sys::runProgram("kubectl", args, options); !run) {
        return fail(run.error().wrap("kubectl exec failed: {}"));
    }
    // Reached only when the kubectl run reported no error; this line follows whatever the tools
    // themselves printed.
    command.out() << "user " << user.email << " created in realm " << user.realm << "\n";
    return ok();
}

}  // namespace

// Only --email must be given, as realm, namespace and workload have defaults. An omitted
// --first-name stays empty and reaches the script as firstName='', which is still a complete word.
std::vector<cli::CommandSpec> keycloakCommands() {
    return {
        cli::group("", "keycloak", "Keycloak administration utilities"),
        cli::command("keycloak", "add-user",
                     "Pre-register a Google account in Keycloak so it can log in via Google SSO")
            .describedAs(kKeycloakLong)
            .withFlags({
                cli::stringFlag("email", "", "Google account email address (required)"),
                cli::stringFlag("first-name", "", "First name (optional)"),
                cli::stringFlag("last-name", "", "Last name (optional)"),
                cli::stringFlag("realm", "kube", "Keycloak realm to add the user to"),
                cli::stringFlag("namespace", "authentication",
                                "Kubernetes namespace of the Keycloak pod"),
                cli::stringFlag(
                    "workload", "statefulset/keycloak",
                    "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)"),
            })
            .running(&runAddUser),
    };
}

}  // namespace orvak::provision
