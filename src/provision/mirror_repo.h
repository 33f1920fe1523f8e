#pragma once
// Pull mirrors of external repositories through the forge's migration endpoint.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::provision {

/// The migration request; every member is always written, in this order.
struct MigrateRepoRequest {
    std::string cloneAddr;
    std::string repoName;
    std::string repoOwner;
    bool mirror = true;
    std::string mirrorInterval;
    bool isPrivate = false;
};

/// What the forge answers about the new repository.
struct MigrateRepoResponse {
    std::string fullName;
    std::string htmlUrl;
};

/// The request's JSON body: clone_addr, repo_name, repo_owner, mirror, mirror_interval, private.
std::string encodeMigrateRequest(const MigrateRepoRequest& request);

/// The repository name a remote URL implies: without a ".git" ending, the text after the last
/// '/' (empty when the URL ends in '/').
std::string repoNameFromUrl(std::string_view url);

/// Asks the Forgejo at `baseUrl` to migrate (forge::ForgejoClient::migrateRepo, 30-second bound).
/// 409 is "repository already exists on Forgejo"; another status that is not 2xx "Forgejo
/// returned HTTP <status>: <trimmed body>"; an undecodable answer "parsing response: ...".
Result<MigrateRepoResponse> forgejoMirrorRepo(std::string_view baseUrl, std::string_view token,
                                              const MigrateRepoRequest& request);

}  // namespace orvak::provision
