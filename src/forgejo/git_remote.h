#pragma once
// What the forge commands learn from the git checkout in the working directory: the repository
// of the `origin` remote and the current branch.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::forgejo {

/// The repository "owner/name" of a remote address: scp form (git@host:owner/name.git), ssh://
/// and https URLs with or without ".git"; of longer paths only the last two elements. Fails with
/// "cannot parse repo from remote URL {}" (the address quoted) when there is no '/' or the owner
/// or name is empty.
Result<std::string> repoFromRemoteUrl(std::string_view remote);

/// The repository of `git remote get-url origin` run in the working directory (git's standard
/// error hidden). Fails with "git remote get-url origin: {}" or the parse error.
Result<std::string> repoFromGitRemote();

/// The output of `git branch --show-current` without surrounding white space ("" when detached).
/// Fails with the process error.
Result<std::string> currentBranch();

}  // namespace orvak::forgejo
