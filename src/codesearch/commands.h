#pragma once
// The `codesearch` command family: `codesearch repos` and `codesearch search`.

namespace orvak::cli {
class Command;
}

namespace orvak::codesearch {

/// Creates the `codesearch` group (with its persistent `--host`) holding `repos` and `search`,
/// and attaches it to `root`.
void registerCommands(cli::Command& root);

}  // namespace orvak::codesearch
