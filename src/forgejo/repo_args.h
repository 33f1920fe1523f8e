#pragma once
// The argument convention of `comment` and `issue view`: "[repo] <issue>", else --repo, else the
// repository of the git remote.

#include <string>
#include <vector>

#include "base/result.h"

namespace orvak::forgejo {

/// The repository and the (unparsed) issue argument.
struct IssueTarget {
    std::string repo;
    std::string issue;
};

/// With two arguments the first is the repository (replacing `repoFlag`); with one, it is the
/// issue. Without a repository the git remote's is used, else "--repo not set and could not infer
/// from git remote: {}".
Result<IssueTarget> issueTarget(const std::vector<std::string>& args, std::string repoFlag);

/// `repoFlag`, or the git remote's repository when it is empty ("--repo not set and could not
/// infer from git remote: {}").
Result<std::string> repoOrRemote(std::string repoFlag);

}  // namespace orvak::forgejo
