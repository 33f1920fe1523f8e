#pragma once
// Who wrote what `issue view` and `pr view` print: whether an author is a collaborator of the
// repository, asked of the forge once per author for the run of one command, so that an agent
// reading a thread can tell a maintainer's words from a stranger's.

#include <iosfwd>
#include <map>
#include <string>

#include "forge/forgejo_client.h"

namespace orvak::forgejo {

/// The forge's answers about the authors of one repository, remembered for the command's run.
/// `forgejo` and `warnings` must outlive it.
class CollaboratorAnswers {
public:
    CollaboratorAnswers(const forge::ForgejoClient& forgejo, forge::RepoName repo,
                        std::ostream& warnings)
        : forgejo_(forgejo), repo_(std::move(repo)), warnings_(warnings) {}

    /// Whether `login` is a collaborator: GET repos/{repo}/collaborators/{login} answers 204 for
    /// one and 404 for anyone else, asked the first time a login is seen. An empty login, "."
    /// or ".." is none without a question. An answer with another status, or a call that fails
    /// on the way, counts the author as no collaborator; the first such failure is written to
    /// `warnings` as "warning: could not check whether @<login> is a collaborator: <error>;
    /// authors not confirmed are treated as non-collaborators\n".
    bool isCollaborator(const std::string& login);

private:
    const forge::ForgejoClient& forgejo_;
    forge::RepoName repo_;
    std::ostream& warnings_;
    std::map<std::string, bool> answers_;
    bool warned_ = false;
};

}  // namespace orvak::forgejo
