#pragma once
// The one way orvak talks to a JSON-REST service: a base URL and an authentication scheme set
// once; a path built from segments, each escaped as one segment; query parameters escaped; a
// time limit on every call; a cap on every answer body; and one mapping from a refused call's
// status to the error's kind.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "net/http_client.h"

namespace orvak::net {

/// The time limit of a call that names none (connecting is bounded by kConnectLimit within it).
inline constexpr std::chrono::seconds kDefaultCallLimit{30};

/// The environment variable that, when set to a positive number of milliseconds, replaces the
/// time limit of every call (long polls too); tests use it to keep waits for a silent peer short.
inline constexpr const char* kCallLimitVariable = "ORVAK_HTTP_TIMEOUT_MS";

/// The time limit of a call that names `limit`, unless the environment (kCallLimitVariable) sets
/// one. Callers that send through net::HttpClient directly use it so that the same setting bounds
/// them.
std::chrono::milliseconds callLimit(std::chrono::milliseconds limit);

/// How the calls of a client prove who they are.
struct RestAuth {
    enum class Scheme {
        None,       ///< nothing is sent
        Token,      ///< "Authorization: token <secret>"
        Bearer,     ///< "Authorization: Bearer <secret>"
        Basic,      ///< HTTP Basic authentication as <name>:<secret>
        KeyHeader,  ///< "<name>: <secret>", treated as a credential on redirects
    };
    Scheme scheme = Scheme::None;
    std::string name;
    std::string secret;

    static RestAuth none() { return {}; }
    static RestAuth token(std::string secret) { return {Scheme::Token, {}, std::move(secret)}; }
    static RestAuth bearer(std::string secret) { return {Scheme::Bearer, {}, std::move(secret)}; }
    static RestAuth basic(std::string user, std::string password) {
        return {Scheme::Basic, std::move(user), std::move(password)};
    }
    static RestAuth keyHeader(std::string header, std::string key) {
        return {Scheme::KeyHeader, std::move(header), std::move(key)};
    }
};

/// Query parameters, written in the order given.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// One call of a RestClient.
struct RestCall {
    RestCall() = default;
    RestCall(std::string callMethod, std::vector<std::string> callPath, QueryPairs callQuery = {},
             std::optional<std::string> callJson = std::nullopt)
        : method(std::move(callMethod)),
          path(std::move(callPath)),
          query(std::move(callQuery)),
          json(std::move(callJson)) {}

    std::string method = "GET";
    /// The path below the base URL, one element a segment (escaped as one, so that no value can
    /// change the path's shape).
    std::vector<std::string> path;
    QueryPairs query;
    /// A JSON body, sent with "Content-Type: application/json".
    std::optional<std::string> json;
    /// Authentication instead of the client's.
    std::optional<RestAuth> auth;
    /// The time limit of this call; zero means the client's. Only long polls name a longer one.
    std::chrono::milliseconds limit{0};
    /// The largest answer body accepted (beyond it: an error of kind TooLarge).
    std::size_t bodyLimit = kDefaultBodyLimit;
};

/// The call of `method` to a request target ("/a/b?k=v", e.g. a pagination link's, already
/// checked to be on the service's origin): its path segments and query pairs percent-decoded, so
/// that sending it escapes them again.
RestCall callForTarget(std::string method, std::string_view target);

/// An answer, whatever its status.
struct RestAnswer {
    int status = 0;
    std::string body;
    HttpHeaders headers;

    /// Whether the status is 2xx.
    bool succeeded() const noexcept { return status >= 200 && status < 300; }
};

/// The kind a refused call's status maps to: 401 Unauthorized, 403 Forbidden, 404 NotFound,
/// 409 Conflict, 422 Unprocessable, 429 RateLimited, 5xx ServerError, 2xx Other (no refusal),
/// any other Refused.
ErrorKind statusKind(int status);

/// `text` as one path segment: pathSegmentEscape, and "." and ".." with their dots escaped too.
std::string segmentEscape(std::string_view text);

/// How much of an answer body is JSON.
enum class JsonExtent {
    Whole,       ///< exactly one value, white space after it (json::parse)
    FirstValue,  ///< the first value; whatever follows is ignored (json::parseFirst)
};

/// The JSON value of an answer body, read by the strict readers; failures are of kind Undecodable.
Result<nlohmann::json> decodeAnswer(std::string_view body, JsonExtent extent = JsonExtent::Whole);

/// `error` (a decoder's) as "<context>: <error>" of kind Undecodable.
Error undecodable(const Error& error, std::string_view context = "parsing response");

/// Words a refused call: from its method, its escaped path ("/a/b") and the answer.
using RefusalWording =
    std::function<std::string(std::string_view method, std::string_view path, const RestAnswer&)>;

/// The wording "<service> returned HTTP <status>: <body without surrounding white space>".
RefusalWording serviceRefusal(std::string service);

/// Computes headers from the final request (method, target = path and query, body), e.g. a
/// signature, added after every other header.
using ComputedHeaders = std::function<HttpHeaders(std::string_view method, std::string_view target,
                                                  std::string_view body)>;

/// What a client is set up with besides its base URL and authentication.
struct RestOptions {
    /// The time limit of a call that names none.
    std::chrono::milliseconds limit = kDefaultCallLimit;
    /// The wording of a refusal; by default "HTTP <status>: <body without surrounding space>".
    RefusalWording refusal;
    /// Headers computed for each request, when set.
    ComputedHeaders computedHeaders;
    /// Headers sent with every call (Accept and, with a body, Content-Type are added unless
    /// named here).
    HttpHeaders headers;
};

/// A client of one service. Copies share the HTTP client (and its kept connections); safe to use
/// from several threads at once.
class RestClient {
public:
    /// `baseUrl` loses its trailing '/' characters; `http` carries the stop signal and kept
    /// connections, its own time limit is not used.
    RestClient(std::string baseUrl, RestAuth auth, RestOptions options = {},
               HttpClient http = HttpClient());

    /// The base URL without a trailing '/'.
    const std::string& baseUrl() const noexcept { return baseUrl_; }
    /// A copy that authenticates with `auth` instead.
    RestClient withAuth(RestAuth auth) const;
    /// The time limit of a call that names `limit` (zero: none), after the environment's say.
    std::chrono::milliseconds limitFor(std::chrono::milliseconds limit) const;

    /// The path of a call: "/" and its escaped segments joined by "/".
    static std::string pathOf(const RestCall& call);
    /// The request target below the base URL: pathOf and, when there is a query, "?" and the
    /// escaped pairs.
    static std::string targetOf(const RestCall& call);

    /// Sends the call. Any status is an answer; transport failures keep the HTTP client's text and
    /// kind.
    Result<RestAnswer> send(const RestCall& call) const;
    /// Sends the call and accepts a 2xx answer only; any other status fails with refusal().
    Result<RestAnswer> call(const RestCall& call) const;
    /// The refusal of `answer` to `call` in this client's wording, of kind statusKind(status).
    Error refusal(const RestCall& call, const RestAnswer& answer) const;

private:
    std::string baseUrl_;
    RestAuth auth_;
    RestOptions options_;
    HttpClient http_;
};

}  // namespace orvak::net
