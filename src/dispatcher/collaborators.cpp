/*
 * Checks the repository and user names locally, then asks the forge through a client built for
 * that one call.
 */
#include "dispatcher/collaborators.h"

#include "base/text.h"
#include "dispatcher/commenter.h"

namespace orvak::dispatcher {

Result<bool> HttpCollaboratorCheck::isCollaborator(const std::string& repo,
                                                   const std::string& user) const {
    auto name = forge::splitRepo(repo);
    if (!name) return fail(name.error());
    // "." and ".." would act as relative steps in a URL path rather than as names.
    if (user.empty() || user == "." || user == "..") {
        return fail("the request names no valid user ({})", quote(user));
    }
    return forgejoOn(BaseURL, Token, *Client).isCollaborator(*name, user);
}

}  // namespace orvak::dispatcher
