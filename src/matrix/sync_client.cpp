#include "matrix/sync_client.h"

#include <utility>

#include "base/text.h"
#include "net/url.h"

namespace orvak::matrix {

MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token, net::HttpClient http)
    : homeserver_(std::move(homeserver)), token_(std::move(token)), http_(std::move(http)) {
    while (!homeserver_.empty() && homeserver_.back() == '/') {
        homeserver_.pop_back();
    }
}

Result<std::string> MatrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const QueryValues& query,
                                                const std::optional<std::string>& body) const {
    net::HttpRequest request;
    request.method = method;
    request.url = homeserver_ + path;
    if (!query.empty()) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& [key, values] : query) {
            for (const auto& value : values) pairs.emplace_back(key, value);
        }
        request.url += "?" + net::encodeQuery(pairs);
    }
    request.headers.emplace_back("Authorization", "Bearer " + token_);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *body;
    }
    auto response = http_.send(request);
    if (!response) return fail(response.error());
    if (response->status >= 300) {
        return fail("Matrix {} {}: HTTP {}: {}", method, path, response->status,
                    trimSpace(response->body));
    }
    return std::move(response->body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since) const {
    QueryValues query{{"timeout", {std::to_string(serverHold_.count())}}};
    if (!since.empty()) query["since"] = {since};
    auto body = doRequest("GET", "/_matrix/client/v3/sync", query);
    if (!body) return fail(body.error());
    auto decoded = parseSyncResponse(*body);
    if (!decoded) return fail(decoded.error().wrap("parsing sync response: {}"));
    return decoded;
}

Result<void> MatrixSyncClient::joinRoom(const std::string& roomId) const {
    auto answer =
        doRequest("POST", "/_matrix/client/v3/join/" + net::pathSegmentEscape(roomId), {}, "{}");
    if (!answer) return fail(answer.error());
    return ok();
}

Result<std::string> MatrixSyncClient::whoami() const {
    auto body = doRequest("GET", "/_matrix/client/v3/account/whoami");
    if (!body) return fail(body.error());
    return parseWhoamiUserId(*body);
}

}  // namespace orvak::matrix
