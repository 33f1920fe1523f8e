/*
 * Turns the needs of the sync loop into REST calls on one homeserver. The sync and whoami calls go
 * through doRequest and hand the body to a parser from sync_records, while joinRoom calls the REST
 * client directly because its path contains a room id.
 */
#include "matrix/sync_client.h"

#include <utility>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/text.h"

namespace orvak::matrix {
namespace {

std::string syncRefusal(std::string_view method, std::string_view path,
                        const net::RestAnswer& answer) {
    return fmt::format("Matrix {} {}: HTTP {}: {}", method, path, answer.status,
                       serverBodyForMessage(trimSpace(answer.body)));
}

net::RestOptions syncOptions(const net::HttpClient& http) {
    net::RestOptions options;
    // A client without a positive time limit gets 30 s, so requests stay bounded. The limit has to
    // exceed the server hold (8 s by default), or an idle sync would be cut off before the server
    // answers.
    options.limit = http.timeout().count() > 0 ? http.timeout() : kDefaultClientTimeout;
    options.refusal = syncRefusal;
    return options;
}

}  // namespace

// `http` must not be moved here: syncOptions reads it in the same argument list, and the
// evaluation order of arguments is unspecified.
MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token, net::HttpClient http)
    : rest_(std::move(homeserver), net::RestAuth::bearer(std::move(token)), syncOptions(http),
            http) {}

Result<std::string> MatrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const QueryValues& query,
                                                const std::optional<std::string>& body) const {
    net::RestCall call = net::callForTarget(method, path);
    for (const auto& [key, values] : query) {
        // A key with several values becomes one pair per value: a = {1, 2} is added as a=1 and
        // a=2, and a key with no values adds nothing.
        for (const auto& value : values) call.query.emplace_back(key, value);
    }
    call.json = body;
    auto answer = rest_.call(call);
    if (!answer) return fail(answer.error());
    return std::move(answer->body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since) const {
    // The hold is sent as a plain count of milliseconds, "8000" by default.
    QueryValues query{{"timeout", {std::to_string(serverHold_.count())}}};
    if (!since.empty()) query["since"] = {since};
    auto body = doRequest("GET", "/_matrix/client/v3/sync", query);
    if (!body) return fail(body.error());
    auto decoded = parseSyncResponse(*body);
    if (!decoded) return fail(net::undecodable(decoded.error(), "parsing sync response"));
    return decoded;
}

Result<void> MatrixSyncClient::joinRoom(const std::string& roomId) const {
    // The room id is passed as a path segment of its own, so a "/" inside it does not split the
    // path as it could in a target string.
    net::RestCall call{"POST", {"_matrix", "client", "v3", "join", roomId}, {}, "{}"};
    auto answer = rest_.call(call);
    if (!answer) return fail(answer.error());
    return ok();
}

Result<std::string> MatrixSyncClient::whoami() const {
    auto body = doRequest("GET", "/_matrix/client/v3/account/whoami");
    if (!body) return fail(body.error());
    return parseWhoamiUserId(*body);
}

}  // namespace orvak::matrix
