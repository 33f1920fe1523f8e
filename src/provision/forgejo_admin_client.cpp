/*
 * Forwards the account administration of slot provisioning to one ForgejoClient that holds the
 * administrator's token and a JSON content type. It adds what that client leaves open: a random
 * first password, a name and scopes for the token, and the decoding of the token answer. The plain
 * calls return the client's results and errors unchanged. Since a token is requested with the
 * account's own password, a caller sets a password it knows through setPassword before it calls
 * generateToken.
 */
#include "provision/forgejo_admin_client.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "provision/password.h"

namespace orvak::provision {
namespace {

// The clock's finer ticks are cut to whole seconds, so a token issued 1700000000.9 seconds after
// the epoch is named "orvak-slot-1700000000". A later run for the same account thus gets a new
// name.
std::string tokenName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("orvak-slot-{}",
                       std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

namespace {

// The administrator's requests all declare a JSON body, as the admin API expects.
net::RestOptions adminOptions() {
    net::RestOptions options;
    options.headers = {{"Content-Type", "application/json"}};
    return options;
}

}  // namespace

ForgejoAdminClient::ForgejoAdminClient(std::string_view host, std::string token)
    : forgejo_(forge::ForgejoClient::forHost(host, std::move(token), adminOptions())) {}

Result<bool> ForgejoAdminClient::userExists(std::string_view login) const {
    return forgejo_.userExists(login);
}

Result<void> ForgejoAdminClient::createUser(std::string_view login, std::string_view email) const {
    // This password serves the one creation request and is then dropped. A caller who needs to log
    // in as the account has to set another one.
    auto password = generatePassword();
    if (!password) return fail(password.error());
    return forgejo_.createUser(login, email, *password);
}

Result<void> ForgejoAdminClient::setPassword(std::string_view login,
                                             std::string_view password) const {
    return forgejo_.setPassword(login, password);
}

Result<std::string> ForgejoAdminClient::generateToken(std::string_view login,
                                                      std::string_view password) const {
    auto answer = forgejo_.createToken(login, password, tokenName(),
                                       {"write:repository", "write:issue", "read:user"});
    if (!answer) return fail(answer.error());
    auto document = json::parse(*answer);
    if (!document) return fail(net::undecodable(document.error(), "parse token response"));
    // An array, string, number or boolean ends here as Undecodable, while null goes on to the
    // field read together with objects.
    if (!document->is_object() && !document->is_null()) {
        return fail(Error(fmt::format("parse token response: json: cannot unmarshal {} into Go "
                                      "value of type provision.tokenResponse",
                                      json::kindName(*document)),
                          ErrorKind::Undecodable));
    }
    std::string sha1;
    if (auto read = json::readField(*document, "sha1", sha1); !read) {
        return fail(net::undecodable(read.error(), "parse token response"));
    }
    // An empty sha1 is an error even when the JSON was well formed, so a successful result holds a
    // non-empty token.
    if (sha1.empty()) {
        return fail("generate token for {}: response missing sha1 field", quote(login));
    }
    return sha1;
}

Result<void> ForgejoAdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                                 std::string_view login) const {
    return forgejo_.addCollaborator({std::string(owner), std::string(repo)}, login);
}

}  // namespace orvak::provision
