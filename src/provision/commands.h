#pragma once
// The provisioning and administration commands: `forgejo provision`, `forgejo mirror-repo`,
// `matrix provision` and `keycloak add-user`.

namespace orvak::cli {
class Command;
}

namespace orvak::provision {

/// `forgejo mirror-repo <remote-url>`: attached to the `forgejo` group.
void registerForgejoMirrorRepo(cli::Command& forgejoGroup);

/// `forgejo provision`: attached to the `forgejo` group.
void registerForgejoProvision(cli::Command& forgejoGroup);

/// The `keycloak` group with `add-user`, attached to the root.
void registerKeycloakCommands(cli::Command& root);

/// The `matrix` group with `provision`, attached to the root.
void registerMatrixProvision(cli::Command& root);

}  // namespace orvak::provision
