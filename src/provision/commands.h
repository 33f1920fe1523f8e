#pragma once
// The provisioning and administration commands: `forgejo provision`, `forgejo mirror-repo`,
// `matrix provision` and `keycloak add-user`.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::provision {

/// The `forgejo` group with `provision`.
std::vector<cli::CommandSpec> forgejoProvisionCommands();

/// `forgejo mirror-repo <remote-url>`.
std::vector<cli::CommandSpec> mirrorRepoCommands();

/// The `keycloak` group with `add-user`.
std::vector<cli::CommandSpec> keycloakCommands();

/// The `matrix` group with `provision`.
std::vector<cli::CommandSpec> matrixProvisionCommands();

}  // namespace orvak::provision
