#include "dispatcher/collaborators.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/url.h"

namespace orvak::dispatcher {

Result<bool> HTTPCollaboratorCheck::isCollaborator(const std::string& repo,
                                                   const std::string& user) const {
    const auto slash = repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
        repo.find('/', slash + 1) != std::string::npos) {
        return fail("repository {} is not of the form owner/name", quote(repo));
    }
    if (user.empty() || user == "." || user == "..") {
        return fail("the request names no valid user ({})", quote(user));
    }
    const std::string url =
        fmt::format("{}/api/v1/repos/{}/{}/collaborators/{}", BaseURL,
                    net::pathSegmentEscape(repo.substr(0, slash)),
                    net::pathSegmentEscape(repo.substr(slash + 1)), net::pathSegmentEscape(user));
    auto response = Client->get(url, {{"Authorization", "token " + Token}});
    if (!response) return fail(response.error());
    if (response->status == 204) return true;
    if (response->status == 404) return false;
    return fail("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body));
}

}  // namespace orvak::dispatcher
