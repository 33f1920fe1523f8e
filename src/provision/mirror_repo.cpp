/*
 * Turns a migration request into JSON, sends it through a client built for that one call, and
 * decodes the answer into the new repository's name and page. Client errors pass on unchanged,
 * while a body that does not decode goes through net::undecodable first. Deriving a name from a
 * URL is separate: a caller does that before it fills in the request.
 */
#include "provision/mirror_repo.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "forge/forgejo_client.h"
#include "net/rest_client.h"

namespace orvak::provision {
namespace {

Result<MigrateRepoResponse> decodeResponse(std::string_view body) {
    auto document = json::parse(body);
    if (!document) return fail(document.error());
    // A JSON null gets past this check just as an object does; an array, string, number or boolean
    // stops here, named by its kind.
    if (!document->is_object() && !document->is_null()) {
        return fail("json: cannot unmarshal {} into Go value of type provision.migrateRepoResponse",
                    json::kindName(*document));
    }
    MigrateRepoResponse response;
    if (auto read = json::readField(*document, "full_name", response.fullName); !read) {
        return fail(read.error());
    }
    if (auto read = json::readField(*document, "html_url", response.htmlUrl); !read) {
        return fail(read.error());
    }
    return response;
}

}  // namespace

std::string encodeMigrateRequest(const MigrateRepoRequest& request) {
    const nlohmann::ordered_json body = {
        {"clone_addr", request.cloneAddr},           {"repo_name", request.repoName},
        {"repo_owner", request.repoOwner},           {"mirror", request.mirror},
        {"mirror_interval", request.mirrorInterval}, {"private", request.isPrivate}};
    return json::write(body);
}

std::string repoNameFromUrl(std::string_view url) {
    // The ending is cut before the slash is sought, so "team/tool.git" gives "tool". In
    // "team/tool.git/" the ending is not last, so nothing is cut and the name is empty.
    if (url.size() >= 4 && hasSuffix(url, ".git")) url.remove_suffix(4);
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<MigrateRepoResponse> forgejoMirrorRepo(std::string_view baseUrl, std::string_view token,
                                              const MigrateRepoRequest& request) {
    const forge::ForgejoClient forgejo{std::string(baseUrl), std::string(token)};
    auto answer = forgejo.migrateRepo(encodeMigrateRequest(request));
    if (!answer) return fail(answer.error());
    auto decoded = decodeResponse(*answer);
    if (!decoded) return fail(net::undecodable(decoded.error()));
    return decoded;
}

}  // namespace orvak::provision
