#pragma once
// What this build of orvak is: the version, the commit it was built from and the build type, as
// `orvak version`, `--version` and the dispatcher's status page show them.

#include <string>
#include <string_view>

namespace orvak {

/// The project's version ("0.1.0").
std::string_view buildVersion();

/// The commit the build was configured from (12 hex characters, with "-dirty" when the checkout
/// had changes), or "unknown" outside a git checkout.
std::string_view buildCommit();

/// The build type ("Release", "Debug", ...), or "default" when none was chosen.
std::string_view buildType();

/// "<program> <version> (commit <commit>, <build type> build)".
std::string versionLine(std::string_view program);

}  // namespace orvak
