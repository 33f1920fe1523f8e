#pragma once
// The Forgejo command families, each attached to the root by its own registration step.

namespace orvak::cli {
class Command;
}

namespace orvak::forgejo {

/// `ci` with `logs`.
void registerCiCommands(cli::Command& root);
/// `workflow` with `list` and `run`, under the root's `ci` child (or the root when there is none).
void registerCiWorkflowCommands(cli::Command& root);
/// `comment`.
void registerCommentCommand(cli::Command& root);
/// `issue` with `view`.
void registerIssueCommands(cli::Command& root);
/// `pr` with `create`, `list` (alias `ls`), `view` and `merge`.
void registerPrCommands(cli::Command& root);

}  // namespace orvak::forgejo
