// `keycloak add-user`: pre-registers a Google account in a Keycloak realm by running the admin
// tool inside the Keycloak workload.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "provision/commands.h"
#include "provision/keycloak.h"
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
    KeycloakUser user{command.flagString("email"), command.flagString("first-name"),
                      command.flagString("last-name"), command.flagString("realm")};
    if (user.email.empty()) return fail("--email is required");

    // The tools' own messages go straight to the terminal.
    sys::ProcessOptions options;
    options.stdoutMode = sys::ProcessOptions::Stdout::Inherit;
    options.stderrMode = sys::ProcessOptions::Stderr::Inherit;
    const auto args =
        keycloakKubectlArgs(command.flagString("namespace"), command.flagString("workload"), user);
    if (auto run = sys::runProgram("kubectl", args, options); !run) {
        return fail(run.error().wrap("kubectl exec failed: {}"));
    }
    command.out() << "user " << user.email << " created in realm " << user.realm << "\n";
    return ok();
}

std::unique_ptr<cli::Command> newKeycloakAddUserCommand() {
    auto command = std::make_unique<cli::Command>(
        "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO",
        kKeycloakLong);
    auto& flags = command->flags();
    flags.addString("email", "", "Google account email address (required)");
    flags.addString("first-name", "", "First name (optional)");
    flags.addString("last-name", "", "Last name (optional)");
    flags.addString("realm", "kube", "Keycloak realm to add the user to");
    flags.addString("namespace", "authentication", "Kubernetes namespace of the Keycloak pod");
    flags.addString("workload", "statefulset/keycloak",
                    "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
    command->action = [](cli::Command& self, const std::vector<std::string>&) {
        return runAddUser(self);
    };
    return command;
}

}  // namespace

void registerKeycloakCommands(cli::Command& root) {
    auto group = std::make_unique<cli::Command>("keycloak", "Keycloak administration utilities");
    group->addCommand(newKeycloakAddUserCommand());
    root.addCommand(std::move(group));
}

}  // namespace orvak::provision
