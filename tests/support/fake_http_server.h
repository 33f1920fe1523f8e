#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for tests: it records every request and answers from
// routes the test registers. Fake relays, forges, homeservers and slot listeners are built on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvak::testing {

class TestCa;

/// Header fields as received (names as sent by the client).
using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

/// One request as the server saw it. `path` and `query` are raw (still percent-encoded).
struct RecordedRequest {
    std::string method;
    std::string target;  ///< the request-target: path plus "?" and query when present
    std::string path;
    std::string query;  ///< without the "?"
    FakeHeaders headers;
    std::string body;

    /// The first value of the header (ASCII case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    /// Whether the header was sent at all.
    bool hasHeader(std::string_view name) const;
    /// The first value of the query parameter, percent- and '+'-decoded, or "" when absent.
    std::string queryParam(std::string_view name) const;
};

/// A scripted answer. `contentType` empty means no Content-Type header.
struct FakeResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    FakeHeaders headers;

    /// A JSON answer.
    static FakeResponse json(int status, std::string body);
    /// A plain-text answer (text/plain; charset=utf-8).
    static FakeResponse text(int status, std::string body);
};

/// The server. It listens on 127.0.0.1 port 0 from construction, serves on its own threads, and
/// stops and joins in the destructor (cutting short any route delay). Thread-safe throughout;
/// routes may be changed while it serves. Construction failures throw std::runtime_error.
class FakeHttpServer {
public:
    /// Computes the answer to a recorded request.
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    /// A plain HTTP server.
    FakeHttpServer();
    /// An HTTPS server presenting `ca`'s server certificate (the files are read at construction).
    explicit FakeHttpServer(const TestCa& ca);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    /// The port it listens on.
    std::uint16_t port() const;
    /// "http://127.0.0.1:PORT" (or https://...), without a trailing slash.
    std::string url() const;

    /// Routes `method` ("*" = any) and `path` to `handler`. `path` matches the raw request path
    /// exactly, or as a prefix when it ends in '*'. The latest matching registration wins, so a
    /// test can replace an answer. `delay` holds the answer back (for slow-peer and time-out
    /// tests).
    void on(std::string method, std::string path, Handler handler,
            std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    /// Routes to a fixed answer.
    void on(std::string method, std::string path, FakeResponse response,
            std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    /// The answer when no route matches; by default 404 "404 page not found".
    void setFallback(Handler handler);

    /// A copy of every request received so far, in arrival order (recorded before the handler
    /// runs).
    std::vector<RecordedRequest> requests() const;
    /// The recorded requests with this method ("*" = any) and exact raw path.
    std::vector<RecordedRequest> requestsTo(std::string_view method, std::string_view path) const;
    /// Number of requests received so far.
    std::size_t requestCount() const;
    /// Waits until at least `count` requests were received; false when `timeout` passes first.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    /// Forgets the recorded requests.
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvak::testing
