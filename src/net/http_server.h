#pragma once
// A small HTTP/1.1 server: exact-path routing, a few I/O threads serving whichever connections are
// ready, a bounded pool of threads for handlers that block, per-route body caps, time limits and a
// cap on open connections against slow or hostile peers, graceful and immediate shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvak::net {

/// One request as a handler sees it. The body is complete unless the route caps it.
struct ServerRequest {
    std::string method;
    std::string target;  // the request target as sent, e.g. "/slots?x=1"
    std::string path;    // the target without its query, e.g. "/slots"
    std::string query;   // the text after "?", without it
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;
    bool bodyTruncated = false;  // the body was longer than the route's Truncate cap and was cut
    std::string remoteAddress;   // the peer as "ip:port" ("[ip]:port" for IPv6)
    bool fromLoopback = false;   // the peer is 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address

    /// The first value of the named header (ASCII case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
};

/// The body of an answer that stays open and carries what its producer pushes, as it comes (a
/// stream of server-sent events). Producers push from any thread; the connection's I/O thread
/// writes. A reader that falls behind by more than the stream's bound, or that takes nothing in
/// for the server's request time limit, is cut off: a slow peer never holds up a producer.
class ServerStream {
public:
    /// At most `maxQueued` bytes wait to be written; a push beyond them ends the stream.
    /// `keepAlive` is written whenever nothing was written for `keepAliveEvery` (none when empty).
    ServerStream(std::size_t maxQueued, std::string keepAlive,
                 std::chrono::milliseconds keepAliveEvery);
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    /// Queues `bytes` to be written; false (nothing queued) once the stream has ended, and when
    /// this push would exceed the bound, which ends it.
    bool push(std::shared_ptr<const std::string> bytes);
    /// Ends the stream; the connection closes (what is still queued is dropped).
    void end();
    /// Whether the stream has ended (by end(), an overflow, or the peer leaving).
    bool ended() const;

    // --- the server's side ----------------------------------------------------------------------

    /// Called once the answer's head is out: `wake` is called (from any thread) whenever there is
    /// something to write or the stream ended.
    void attach(std::function<void()> wake);
    /// Takes what is queued (in order); sets `over` when the stream has ended.
    std::vector<std::shared_ptr<const std::string>> take(bool& over);
    /// What to write after a quiet spell, and how long that spell is.
    const std::string& keepAlive() const { return keepAlive_; }
    std::chrono::milliseconds keepAliveEvery() const { return keepAliveEvery_; }

private:
    // Calls the waker, if any, outside the lock.
    void wake(std::unique_lock<std::mutex>& lock);

    const std::size_t maxQueued_;
    const std::string keepAlive_;
    const std::chrono::milliseconds keepAliveEvery_;
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const std::string>> queued_;  // guarded by mu_
    std::size_t queuedBytes_ = 0;                            // guarded by mu_
    bool ended_ = false;                                     // guarded by mu_
    std::function<void()> wake_;                             // guarded by mu_
};

/// A handler's answer. The server adds Date (unless given) and Content-Length (its own count; none
/// for 1xx, 204 and 304, which carry no body), and sends no body to HEAD requests. A "Connection:
/// close" header closes the connection after the answer.
struct ServerResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// When set, the body sent instead of `body` (which is then ignored): an answer the service
    /// already holds, such as a large listing, goes out without being copied.
    std::shared_ptr<const std::string> sharedBody;
    /// Called once the answer is written, with true when all of it went out and false when the
    /// write failed (the peer left, or the time limit cut it); not called when nothing was sent.
    /// Lets a handler commit what the answer hands out only when it was delivered.
    std::function<void(bool written)> onWritten;
    /// When set, the answer stays open after its head (no Content-Length; the connection closes
    /// when the stream ends) and carries what is pushed to the stream; body and sharedBody are
    /// ignored, onWritten is not called.
    std::shared_ptr<ServerStream> stream;

    /// A plain-text answer: the message followed by a newline, Content-Type
    /// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
    static ServerResponse text(int status, std::string_view message);
    /// A JSON answer with Content-Type "application/json"; the body is sent exactly as given
    /// (callers append the trailing newline an encoder would write).
    static ServerResponse json(int status, std::string body);
    /// The same with a body shared with its owner (see sharedBody).
    static ServerResponse json(int status, std::shared_ptr<const std::string> body);
};

/// Answers one request; may be called from several threads at once.
using Handler = std::function<ServerResponse(const ServerRequest&)>;

/// Where a route's handler runs. Pool suits a handler that may block (on a lock, a disk commit, a
/// call to another service): it runs on the server's bounded pool of handler threads, and when
/// every one is busy and the waiting room is full the request is answered 503 "server busy"
/// without calling it. IoThread suits a handler that answers at once without waiting on anything:
/// it runs on the thread serving the connection, which serves no other connection meanwhile.
enum class RunOn { Pool, IoThread };

/// Told of every answered request before the answer is written: the request, the route that
/// served it ("" when no route matched) and the status. Called from several threads at once.
using AnswerObserver =
    std::function<void(const ServerRequest& request, std::string_view route, int status)>;

/// A cap on a route's request body. Truncate hands the handler the first `bytes` bytes (the rest
/// is read and discarded); Reject answers 413 "request body too large" without calling the handler.
struct BodyLimit {
    enum class Over { Truncate, Reject };
    std::size_t bytes = 0;
    Over over = Over::Truncate;
};

/// The cap of a route that takes no body (a listing, a health check, metrics): a stray body of a
/// few KiB is accepted and ignored, a larger one is answered 413 without being read.
inline constexpr BodyLimit kNoBody{4096, BodyLimit::Over::Reject};

/// Time limits and bounds of a server; the defaults suit a long-running service.
struct ServerOptions {
    /// An idle keep-alive connection (no request under way) is closed after this long.
    std::chrono::milliseconds idleTimeout{60000};
    /// A request's header and body must arrive within this long from its first byte, and each
    /// piece of an answer must be taken by the peer within this long; the connection is closed
    /// otherwise.
    std::chrono::milliseconds requestTimeout{30000};
    /// At most this many connections are open at once (fewer when the process's open-file limit
    /// is lower). A new connection beyond it closes the oldest idle one, else the oldest one still
    /// sending its request; when every connection is running a handler, the new one is closed.
    std::size_t maxConnections = 4096;
    /// Threads serving the connections' sockets; 0 means one per core.
    std::size_t ioThreads = 0;
    /// At most this many handlers of Pool routes run at once; the threads are started when needed
    /// and end after a few idle seconds.
    std::size_t handlerThreads = 64;
    /// At most this many requests of Pool routes wait for a busy handler thread; a request beyond
    /// them is answered 503 "server busy" (with Retry-After) without calling its handler.
    std::size_t handlerBacklog = 256;
};

/// The server. Call route() and listen() first, then serve() (typically on a thread of its own);
/// shutdown() or close() from another thread ends serve(). The destructor closes the server and
/// waits for every handler still running, so handlers must not outlive what they capture.
class HttpServer {
public:
    HttpServer();
    explicit HttpServer(ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Serves `path` (matched exactly, query excluded) with `handler`, run where `runOn` says; a
    /// later call for the same path replaces the earlier one. Register every route before serve().
    void route(std::string path, Handler handler, std::optional<BodyLimit> limit = {},
               RunOn runOn = RunOn::Pool);

    /// Calls `observer` for every answered request (metrics); set it before serve().
    void observe(AnswerObserver observer);

    /// Holds the answers of IoThread routes back until `settle` has run on their I/O thread after
    /// their handlers: the thread runs the handlers of the requests it found ready together, then
    /// `settle`, then writes their answers. A handler can thus leave what makes its request's
    /// effect visible (a line for a file) to `settle`, which does it once for all of them; no
    /// answer leaves before a `settle` that began after its handler has returned. Called from every
    /// I/O thread, possibly at once; set it before serve().
    void settleBeforeAnswers(std::function<void()> settle);

    /// Binds and listens (first raising the process's soft open-file limit to its hard limit, so
    /// that the connection cap can be reached). Host "" means all IPv4 interfaces (0.0.0.0); port 0
    /// picks a free port. Errors read like "listen tcp 0.0.0.0:18081: bind: address already in
    /// use", with the address as given (host "" shows as ":18081").
    Result<void> listen(std::string host, std::uint16_t port);

    /// The bound port (useful after listen with port 0); 0 before listen.
    std::uint16_t port() const;

    /// Starts the I/O threads and accepts connections until shutdown() or close() begins, then
    /// returns success (the connections still open are served on until they end). Fails when not
    /// listening or when accepting fails for good.
    Result<void> serve();

    /// Graceful stop: stops accepting at once (serve() returns then), closes idle connections and
    /// those still sending their request, and lets running handlers finish and their answers be
    /// written within `limit`; after that open connections are cut. Blocks until then; true when
    /// all finished in time. The server must outlive this call.
    bool shutdown(std::chrono::milliseconds limit);

    /// Immediate stop: stops accepting and cuts every open connection at once; running handlers
    /// are not awaited (their answers are lost).
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvak::net
