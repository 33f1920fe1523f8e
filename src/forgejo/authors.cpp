#include "forgejo/authors.h"

#include <ostream>

#include <fmt/format.h>

namespace orvak::forgejo {

bool CollaboratorAnswers::isCollaborator(const std::string& login) {
    if (const auto known = answers_.find(login); known != answers_.end()) return known->second;
    // Such a name is no account's, and as a path segment it would name another resource.
    if (login.empty() || login == "." || login == "..") return answers_[login] = false;
    const auto answer = forgejo_.isCollaborator(repo_, login);
    if (!answer && !warned_) {
        warned_ = true;
        warnings_ << fmt::format(
            "warning: could not check whether @{} is a collaborator: {}; authors not confirmed "
            "are treated as non-collaborators\n",
            login, answer.error().message());
    }
    return answers_[login] = answer && *answer;
}

}  // namespace orvak::forgejo
