#include "provision/forgejo_admin_client.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "forgejo/rest.h"
#include "net/url.h"
#include "provision/password.h"

namespace orvak::provision {
namespace {

constexpr std::chrono::seconds kTimeout{15};

// A login as one path segment: account names are letters, digits, '-', '_' and '.', which stay as
// they are; anything else cannot redirect the request to another path.
std::string segment(std::string_view login) { return net::pathSegmentEscape(login); }

std::string tokenName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("orvak-slot-{}",
                       std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

ForgejoAdminClient::ForgejoAdminClient(std::string_view host, std::string token)
    : baseUrl_("https://" + std::string(host)), token_(std::move(token)), client_(kTimeout) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::string ForgejoAdminClient::url(std::string_view path) const {
    return forgejo::apiUrl(baseUrl_, path);
}

Result<AdminResponse> ForgejoAdminClient::send(net::HttpRequest request) const {
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    auto response = client_.send(request);
    if (!response) return fail(response.error());
    return AdminResponse{std::move(response->body), response->status};
}

Result<AdminResponse> ForgejoAdminClient::doRequest(std::string_view method, std::string_view path,
                                                    std::string body) const {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = url(path);
    request.headers.emplace_back("Authorization", "token " + token_);
    request.body = std::move(body);
    return send(std::move(request));
}

Result<AdminResponse> ForgejoAdminClient::doBasicAuth(std::string_view method,
                                                      std::string_view path, std::string_view user,
                                                      std::string_view password,
                                                      std::string body) const {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = url(path);
    request.basicAuth = std::pair{std::string(user), std::string(password)};
    request.body = std::move(body);
    return send(std::move(request));
}

Result<bool> ForgejoAdminClient::userExists(std::string_view login) const {
    // An exact look-up by name: a search would only see its first page of accounts.
    const std::string path = "users/" + segment(login);
    auto response = doRequest("GET", path);
    if (!response) return fail(response.error());
    if (response->status == 200) return true;
    if (response->status == 404) return false;
    return fail("GET {} returned HTTP {}", path, response->status);
}

Result<void> ForgejoAdminClient::createUser(std::string_view login, std::string_view email) const {
    auto password = generatePassword();
    if (!password) return fail(password.error());
    const nlohmann::json body = {
        {"email", email},        {"login_name", login},  {"must_change_password", false},
        {"password", *password}, {"send_notify", false}, {"source_id", 0},
        {"username", login}};
    auto response = doRequest("POST", "admin/users", json::write(body));
    if (!response) return fail(response.error());
    if (response->status != 201) {
        return fail("create user {}: HTTP {}: {}", quote(login), response->status,
                    trimSpace(response->body));
    }
    return ok();
}

Result<void> ForgejoAdminClient::setPassword(std::string_view login,
                                             std::string_view password) const {
    const nlohmann::json body = {{"login_name", login}, {"password", password}, {"source_id", 0}};
    auto response = doRequest("PATCH", "admin/users/" + segment(login), json::write(body));
    if (!response) return fail(response.error());
    if (response->status != 200) {
        return fail("set password for {}: HTTP {}: {}", quote(login), response->status,
                    trimSpace(response->body));
    }
    return ok();
}

Result<std::string> ForgejoAdminClient::generateToken(std::string_view login,
                                                      std::string_view password) const {
    const std::string name = tokenName();
    const nlohmann::json body = {{"name", name},
                                 {"scopes", {"write:repository", "write:issue", "read:user"}}};
    auto response = doBasicAuth("POST", "users/" + segment(login) + "/tokens", login, password,
                                json::write(body));
    if (!response) return fail(response.error());
    if (response->status == 400) {
        // The name carries the time in whole seconds: a second run within the same second asks
        // for a name the account already has.
        return fail(
            "generate token for {}: HTTP 400: {} (token name {} is already taken; run "
            "again a second later)",
            quote(login), trimSpace(response->body), quote(name));
    }
    if (response->status != 201) {
        return fail("generate token for {}: HTTP {}: {}", quote(login), response->status,
                    trimSpace(response->body));
    }
    auto document = json::parse(response->body);
    if (!document) return fail(document.error().wrap("parse token response: {}"));
    if (!document->is_object() && !document->is_null()) {
        return fail(
            "parse token response: json: cannot unmarshal {} into Go value of type "
            "provision.tokenResponse",
            json::kindName(*document));
    }
    std::string sha1;
    if (auto read = json::readField(*document, "sha1", sha1); !read) {
        return fail(read.error().wrap("parse token response: {}"));
    }
    if (sha1.empty()) {
        return fail("generate token for {}: response missing sha1 field", quote(login));
    }
    return sha1;
}

Result<void> ForgejoAdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                                 std::string_view login) const {
    const nlohmann::json body = {{"permission", "write"}};
    auto response =
        doRequest("PUT", fmt::format("repos/{}/{}/collaborators/{}", owner, repo, segment(login)),
                  json::write(body));
    if (!response) return fail(response.error());
    // 204 grants (also when the account already is a collaborator); 422 means the account does
    // not exist or the request was refused, which must not pass as a grant.
    if (response->status < 200 || response->status >= 300) {
        return fail("add collaborator {} to {}/{}: HTTP {}: {}", quote(login), owner, repo,
                    response->status, trimSpace(response->body));
    }
    return ok();
}

}  // namespace orvak::provision
