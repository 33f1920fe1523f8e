/*
 * Answers the account, token, mirror and collaborator calls of a Forgejo-style API from state held
 * in memory. Routed requests go to handle, which checks the admin token under mu_ and passes the
 * path after "/api/v1/" to handleUsers or handleRepos; these change users_, repos_, tokens_ and
 * migrations_, which tests read back through the public methods. The steps build on each other: an
 * account must exist before it can get a token or become a collaborator, and a repository before
 * it can take one. Errors are JSON messages, or plain text when no operation matches.
 */
#include "support/fake_forgejo_admin.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/percent_decoding.h"
#include "support/test_ca.h"

namespace orvak::testing {
namespace {

constexpr std::string_view kApi = "/api/v1/";

FakeResponse message(int status, const std::string& text) {
    return FakeResponse::json(status, nlohmann::json{{"message", text}, {"url", ""}}.dump());
}

nlohmann::json userJson(const std::string& login, const FakeForgejoUser& user) {
    // The id is fixed, so clients must tell accounts apart by login.
    return {{"id", 7},         {"login", login},    {"login_name", ""}, {"email", user.email},
            {"full_name", ""}, {"is_admin", false}, {"active", true}};
}

// The "user:password" of a Basic Authorization header, or "" when there is none.
std::string basicCredentials(const RecordedRequest& request) {
    const std::string header = request.header("Authorization");
    if (header.rfind("Basic ", 0) != 0) return {};
    const std::string encoded = header.substr(6);
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    // A character outside the Base64 alphabet or a length that is no multiple of four gives -1,
    // which counts as no credentials at all.
    if (length < 0) return {};
    decoded.resize(static_cast<std::size_t>(length));
    // EVP_DecodeBlock keeps the zero bytes that stand for '=' padding.
    const auto padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    // Eight characters ending in "==" decode to 6 bytes, of which 4 are text. The min keeps the
    // size from wrapping when there is more padding than data.
    decoded.resize(decoded.size() - std::min(padding, decoded.size()));
    return decoded;
}

nlohmann::json parseObject(const std::string& body) {
    // Broken JSON, or another kind of value such as an array, becomes an empty object, so callers
    // find missing fields instead of meeting an exception.
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

std::string stringField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

FakeForgejoAdmin::FakeForgejoAdmin(const TestCa& ca, std::string adminToken)
    : adminToken_(std::move(adminToken)), server_(std::make_unique<FakeHttpServer>(ca)) {
    server_->on("*", "/api/v1/*",
                [this](const RecordedRequest& request) { return handle(request); });
}

FakeForgejoAdmin::~FakeForgejoAdmin() { server_.reset(); }  // stop handlers before the state goes

std::string FakeForgejoAdmin::host() const { return fmt::format("127.0.0.1:{}", server_->port()); }

void FakeForgejoAdmin::addUser(const std::string& login, const std::string& email,
                               const std::string& password) {
    std::lock_guard lock(mu_);
    // Replaces an account of the same login, along with the token names it had used.
    users_[login] = {email, password, {}};
}

void FakeForgejoAdmin::addRepo(const std::string& fullName) {
    std::lock_guard lock(mu_);
    // Indexing creates the repository without collaborators, and leaves an existing one with those
    // it has.
    repos_[fullName];
}

std::optional<FakeForgejoUser> FakeForgejoAdmin::user(const std::string& login) const {
    std::lock_guard lock(mu_);
    const auto found = users_.find(login);
    if (found == users_.end()) return std::nullopt;
    return found->second;
}

std::set<std::string> FakeForgejoAdmin::collaborators(const std::string& fullName) const {
    std::lock_guard lock(mu_);
    const auto found = repos_.find(fullName);
    // An unknown repository looks the same as one without collaborators.
    return found == repos_.end() ? std::set<std::string>{} : found->second;
}

std::vector<std::string> FakeForgejoAdmin::issuedTokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
}

std::vector<std::string> FakeForgejoAdmin::migrations() const {
    std::lock_guard lock(mu_);
    return migrations_;
}

FakeResponse FakeForgejoAdmin::handle(const RecordedRequest& request) {
    const std::string rest = request.path.substr(kApi.size());
    // Held until the answer is built. handleUsers and handleRepos therefore work on the maps
    // directly and must not call user() or collaborators(), which take mu_ themselves.
    std::lock_guard lock(mu_);
    // Token issue authenticates as the account itself; everything else needs the admin token.
    const bool tokenIssue = request.method == "POST" && rest.rfind("users/", 0) == 0 &&
                            rest.size() > 7 && rest.substr(rest.size() - 7) == "/tokens";
    // A POST to users/ann/tokens gets past this check; handleUsers verifies the account's password
    // instead.
    if (!tokenIssue && request.header("Authorization") != "token " + adminToken_) {
        return message(401, "token is required");
    }
    if (rest.rfind("users/", 0) == 0 || rest.rfind("admin/users", 0) == 0) {
        return handleUsers(request, rest);
    }
    if (rest.rfind("repos/", 0) == 0) return handleRepos(request, rest);
    return FakeResponse::text(404, "404 page not found");
}

FakeResponse FakeForgejoAdmin::handleUsers(const RecordedRequest& request,
                                           const std::string& rest) {
    if (request.method == "POST" && rest == "admin/users") {
        const nlohmann::json body = parseObject(request.body);
        const std::string login = stringField(body, "username");
        const std::string email = stringField(body, "email");
        if (login.empty() || email.empty()) return message(422, "[Username]: Required");
        if (users_.count(login) != 0)
            return message(422, "user already exists [name: " + login + "]");
        users_[login] = {email, stringField(body, "password"), {}};
        return FakeResponse::json(201, userJson(login, users_[login]).dump());
    }
    if (request.method == "PATCH" && rest.rfind("admin/users/", 0) == 0) {
        const std::string login = rest.substr(12);
        const auto found = users_.find(login);
        if (found == users_.end()) return message(404, "user does not exist");
        found->second.password = stringField(parseObject(request.body), "password");
        return FakeResponse::json(200, userJson(login, found->second).dump());
    }
    if (request.method == "GET" && rest.rfind("users/", 0) == 0) {
        const std::string login = rest.substr(6);
        const auto found = users_.find(login);
        if (found == users_.end()) {
            return FakeResponse::json(
                404, R"({"errors":null,"message":"user does not exist","url":""})");
        }
        return FakeResponse::json(200, userJson(login, found->second).dump());
    }
    if (request.method == "POST" && rest.rfind("users/", 0) == 0) {
        // Cuts the 6 characters of "users/" and the 7 of "/tokens": "users/ann/tokens" has 16, so
        // the 3 from position 6 give "ann".
        const std::string login = rest.substr(6, rest.size() - 6 - 7);
        const auto found = users_.find(login);
        // An unknown login and a wrong password get the same answer. The order matters: found may
        // be dereferenced only once the account is known to exist.
        if (found == users_.end() ||
            basicCredentials(request) != login + ":" + found->second.password) {
            return message(401, "user does not exist or password is wrong");
        }
        const nlohmann::json body = parseObject(request.body);
        const std::string name = stringField(body, "name");
        // insert gives false for a name already in the set, so one step both checks and records
        // it. Names are kept per account, and a missing name counts as the empty one.
        if (!found->second.tokenNames.insert(name).second) {
            return message(400, "access token name has been used already");
        }
        // The count before the push makes each token distinct and repeatable: the first ends in
        // abc000, the second in abc001, padded with zeros to 40 digits. The id below is read after
        // the push, so it starts at 1.
        const std::string sha1 = fmt::format("{:040x}", 0xabc000 + tokens_.size());
        tokens_.push_back(sha1);
        const nlohmann::json token = {{"id", tokens_.size()},
                                      {"name", name},
                                      {"scopes", body.value("scopes", nlohmann::json::array())},
                                      {"sha1", sha1},
                                      {"token_last_eight", sha1.substr(32)}};
        return FakeResponse::json(201, token.dump());
    }
    return FakeResponse::text(405, "405 method not allowed");
}

FakeResponse FakeForgejoAdmin::handleRepos(const RecordedRequest& request,
                                           const std::string& rest) {
    if (request.method == "POST" && rest == "repos/migrate") {
        // Recorded before the checks, so migrations() also shows requests that are refused below.
        migrations_.push_back(request.body);
        const nlohmann::json body = parseObject(request.body);
        const std::string fullName =
            stringField(body, "repo_owner") + "/" + stringField(body, "repo_name");
        if (stringField(body, "repo_name").empty()) return message(422, "[RepoName]: Required");
        if (repos_.count(fullName) != 0) {
            return message(409, "The repository with the same name already exists.");
        }
        repos_[fullName];
        const nlohmann::json repo = {{"id", 1},
                                     {"full_name", fullName},
                                     {"html_url", "https://forge.test/" + fullName},
                                     {"mirror", true}};
        return FakeResponse::json(201, repo.dump());
    }
    // repos/<owner>/<repo>/collaborators/<login>: the repository part may itself hold a '/'.
    const std::string marker = "/collaborators/";
    const auto at = rest.rfind(marker);
    if (request.method == "PUT" && at != std::string::npos) {
        // In "repos/team/app/collaborators/ann" the marker starts at 14, so 8 characters from
        // position 6 give "team/app" and the rest from 29 gives "ann". Decoding follows the split,
        // so an encoded slash is not taken for part of the marker.
        const std::string fullName = percentDecode(rest.substr(6, at - 6));
        const std::string login = percentDecode(rest.substr(at + marker.size()));
        const auto repo = repos_.find(fullName);
        if (repo == repos_.end()) return message(404, "repository does not exist");
        if (users_.count(login) == 0)
            return message(422, "user does not exist [name: " + login + "]");
        // The set ignores a login it already holds, so repeating the call succeeds with the same
        // 204.
        repo->second.insert(login);
        return FakeResponse{204, "", "", {}};
    }
    return FakeResponse::text(404, "404 page not found");
}

}  // namespace orvak::testing
