/*
 * Works out which repository and issue a command means, asking the git remote only when no
 * repository was given.
 */
#include "forgejo/repo_args.h"

#include "forgejo/git_remote.h"

namespace orvak::forgejo {

Result<std::string> repoOrRemote(std::string repoFlag) {
    if (!repoFlag.empty()) return repoFlag;
    auto repo = repoFromGitRemote();
    if (!repo)
        return fail(repo.error().wrap("--repo not set and could not infer from git remote: {}"));
    return repo;
}

Result<IssueTarget> issueTarget(const std::vector<std::string>& args, std::string repoFlag) {
    IssueTarget target;
    if (args.size() == 2) {
        repoFlag = args[0];
        target.issue = args[1];
    } else {
        // Any count other than two lands here, and at() throws on an empty list, so callers must
        // check the count first.
        target.issue = args.at(0);
    }
    auto repo = repoOrRemote(std::move(repoFlag));
    if (!repo) return fail(repo.error());
    target.repo = std::move(*repo);
    return target;
}

}  // namespace orvak::forgejo
