#pragma once
// The Matrix Client-Server API calls of the sync loop: sync, join and whoami.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "matrix/sync_records.h"
#include "net/http_client.h"
#include "net/rest_client.h"

namespace orvak::matrix {

/// How long the homeserver may hold a sync request open when nothing is new.
inline constexpr std::chrono::milliseconds kDefaultServerHold{8000};

/// The time limit of each request both long-running callers give their HTTP client.
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{30000};

/// Query parameters of a request: each key with its values, written in ascending key order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

/// A connection to one homeserver with one account's access token. Requests are sent one at a
/// time by their caller; the object itself holds no mutable state.
class MatrixSyncClient {
public:
    /// `homeserver` is the base URL (trailing "/" characters are dropped); the time limit of
    /// `http` bounds every request (give it the loop's stop signal so that a held sync ends as soon
    /// as the loop is stopped).
    MatrixSyncClient(std::string homeserver, std::string token,
                     net::HttpClient http = net::HttpClient(kDefaultClientTimeout));

    /// Sets the hold time sync asks the server for (its `timeout` parameter); default 8 s.
    void setServerHold(std::chrono::milliseconds hold) { serverHold_ = hold; }

    /// Sends one request to `path` (its segments escaped again as they are sent) on the homeserver
    /// with the Bearer token, and a JSON body when one is given. Returns the body of a 2xx answer;
    /// otherwise fails with "Matrix METHOD PATH: HTTP STATUS: trimmed body". Transport errors are
    /// returned unchanged.
    Result<std::string> doRequest(const std::string& method, const std::string& path,
                                  const QueryValues& query = {},
                                  const std::optional<std::string>& body = std::nullopt) const;

    /// Long-polls /sync from the `since` token (none for an initial sync).
    Result<MatrixSyncResponse> sync(const std::string& since) const;

    /// Joins the room (or accepts its invitation); the answer's content is not read.
    Result<void> joinRoom(const std::string& roomId) const;

    /// The user id that owns the access token.
    Result<std::string> whoami() const;

private:
    net::RestClient rest_;
    std::chrono::milliseconds serverHold_ = kDefaultServerHold;
};

}  // namespace orvak::matrix
