#pragma once
// The `codesearch` command family: `codesearch repos` and `codesearch search`.

#include <vector>

#include "cli/command_spec.h"

namespace orvak::codesearch {

/// The `codesearch` group (with its inherited `--host`) holding `repos` and `search`.
std::vector<cli::CommandSpec> commands();

}  // namespace orvak::codesearch
