#pragma once
// Who may trigger an agent from the forge: the repository's collaborators, asked of the forge.

#include <memory>
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace orvak::dispatcher {

/// Answers whether a forge user is a collaborator of a repository.
class CollaboratorCheck {
public:
    virtual ~CollaboratorCheck() = default;

    /// True for a collaborator of `repo` ("owner/name"), false for anyone else; an error when the
    /// forge gives no clear answer (the caller refuses then).
    virtual Result<bool> isCollaborator(const std::string& repo, const std::string& user) const = 0;
};

/// A CollaboratorCheck through forge::ForgejoClient::isCollaborator with Token: 204 means yes,
/// 404 no, any other status fails with "Forgejo returned HTTP <status>: <trimmed body>". A
/// repository not of the form owner/name, or an empty user, fails without a request.
struct HttpCollaboratorCheck final : CollaboratorCheck {
    HttpCollaboratorCheck(std::string baseUrl, std::string token,
                          std::shared_ptr<const net::HttpClient> client)
        : BaseURL(std::move(baseUrl)), Token(std::move(token)), Client(std::move(client)) {}

    Result<bool> isCollaborator(const std::string& repo, const std::string& user) const override;

    std::string BaseURL;
    std::string Token;
    std::shared_ptr<const net::HttpClient> Client;
};

/// The comment posted on a request refused because its author is not a collaborator.
inline constexpr const char* kCollaboratorsOnlyText =
    "Only collaborators of this repository can trigger the agent.";

}  // namespace orvak::dispatcher
