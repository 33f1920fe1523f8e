// The HTTP server core over Boost.Beast (synchronous I/O, one thread per open connection; a thread
// whose connection ends waits a while for the next one). All Beast and Asio code of the program
// lives in this file: it is slow to compile.

// Asio's handler fences are std::atomic_thread_fence, which ThreadSanitizer cannot model (GCC
// refuses it under -Werror). Handlers reach the io thread through the scheduler's mutex, which the
// sanitizer does see, so the fences are left out of sanitized builds. No other file uses Asio.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif

#include "net/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/socket_stream.h"
#include "sys/file_limit.h"
#include "sys/malloc_arenas.h"

namespace orvak::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request headers may take up to 1 MiB, like Go's default.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
// Bytes read from the socket per body read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Room for the first read of a request: the header of a typical request and the start of its
// body arrive in one call.
constexpr std::size_t kFirstRead = 2048;
// An unread body up to this size is discarded to keep the connection; a longer one closes it.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so that the peer is
// not reset before it has read the answer.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// Descriptors kept free of connections for files, pipes and outgoing calls.
constexpr std::uint64_t kReservedDescriptors = 64;
// How long a connection thread with no connection waits for a new one before it ends. Starting a
// thread per connection costs more than serving a small request.
constexpr std::chrono::seconds kWorkerIdleTime{5};
using Clock = std::chrono::steady_clock;

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The system's text of an error worded like Go's ("address already in use").
std::string errorText(const error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && ec.category() == boost::system::system_category()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// "host:port", bracketing IPv6 literals.
std::string joinHostPort(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days.at(tm.tm_wday), tm.tm_mday,
                       months.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Splits a request target into path and query; an absolute-form target loses its scheme and host.
void splitTarget(std::string_view target, std::string& path, std::string& query) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    const auto mark = target.find('?');
    path = std::string(target.substr(0, mark));
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().is_loopback();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
}

bool isTemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again;
}

bool isParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Header names must be tokens; values lose line breaks so that no handler can split the answer.
bool validHeaderName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::string cleanHeaderValue(std::string_view value) {
    std::string out(value);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

bool statusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Clears O_NONBLOCK (inherited from the listening socket on some systems) and, where sends
// cannot be told to skip SIGPIPE, asks the socket not to raise it.
bool makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        return false;
    }
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return true;
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) {
            return value;
        }
    }
    return {};
}

ServerResponse ServerResponse::text(int status, std::string_view message) {
    ServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = fmt::format("{}\n", message);
    return response;
}

ServerResponse ServerResponse::json(int status, std::string body) {
    ServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

ServerResponse ServerResponse::json(int status, std::shared_ptr<const std::string> body) {
    ServerResponse response = json(status, std::string());
    response.sharedBody = std::move(body);
    return response;
}

struct HttpServer::Impl {
    explicit Impl(const ServerOptions& given) : options(given) {}

    struct Route {
        Handler handler;
        std::optional<BodyLimit> limit;
    };

    // Where a connection is in its cycle; each phase but Handling is bounded in time.
    enum class Phase { Idle, Receiving, Handling, Writing };

    // One accepted connection. The descriptor belongs to the worker serving it, which reads and
    // writes it with blocking calls and closes it; other threads only shut it down (under `mu`,
    // while `open`) to wake that worker.
    struct Connection {
        explicit Connection(int descriptor) : fd(descriptor), stream(descriptor) {}
        const int fd;
        detail::SocketStream stream;
        std::string remoteAddress;
        bool fromLoopback = false;
        Phase phase = Phase::Idle;                              // guarded by mu
        Clock::time_point deadline = Clock::time_point::max();  // cut after this (guarded by mu)
        bool open = true;      // descriptor still valid (guarded by mu)
        bool cutDone = false;  // already shut down (guarded by mu)
    };
    // The open connections, oldest first. A connection's worker removes it when it ends.
    using Connections = std::list<Connection>;

    // A thread serving connections one after another. Between two it waits, idle, for the next
    // one to be handed over, and ends when none comes within kWorkerIdleTime or the server stops.
    struct Worker : std::enable_shared_from_this<Worker> {
        std::thread thread;
        std::condition_variable wake;               // a connection was handed over, or stopping
        std::optional<Connections::iterator> next;  // the handed-over connection (guarded by mu)
        bool finished = false;                      // thread done, ready to join (guarded by mu)
    };

    // What became of an accepted connection.
    enum class Admission { Taken, Refused, NoThread };

    // What reading a request body came to.
    enum class BodyResult { Complete, TooLarge, Malformed, Broken };
    // What writing an answer came to.
    enum class Written { KeepOpen, Closing, Failed };

    const ServerOptions options;
    std::size_t connectionCap = 0;  // set by listen
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retryTimer{io};
    asio::steady_timer watchdog{io};
    std::uint16_t boundPort = 0;
    std::string shownAddress;  // the listen address as given, for error texts

    std::mutex routesMu;
    std::map<std::string, Route, std::less<>> routes;
    AnswerObserver observer;  // set before serving, read by connection threads

    std::mutex mu;
    std::condition_variable changed;
    bool serving = false;
    bool acceptorClosed = false;
    bool stopping = false;  // no new connections or requests
    bool closed = false;    // every connection cut
    std::optional<Error> acceptError;
    Connections connections;
    std::size_t live = 0;
    std::list<std::shared_ptr<Worker>> workers;  // every thread not yet joined
    std::vector<std::shared_ptr<Worker>> idle;   // workers waiting for a connection, latest last

    ~Impl() {
        closeNow();
        joinAll();
    }

    // ---- accepting ----

    void startAccept() {
        acceptor.async_accept(
            [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
    }

    void onAccept(const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            if (!isTemporaryAcceptError(ec)) {
                std::lock_guard lock(mu);
                acceptError = Error(fmt::format("accept tcp {}: {}", shownAddress, errorText(ec)));
                return;
            }
            retryLater();
            return;
        }
        if (!spawn(std::move(socket))) {
            retryLater();
            return;
        }
        reapFinished();
        startAccept();
    }

    void retryLater() {
        retryTimer.expires_after(std::chrono::milliseconds(50));
        retryTimer.async_wait([this](const error_code& ec) {
            if (!ec && acceptor.is_open()) {
                startAccept();
            }
        });
    }

    // Hands a new connection to an idle worker, or to a new one when none is idle; false when no
    // thread could be started.
    bool spawn(tcp::socket socket) {
        error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            return true;  // the peer is already gone
        }
        socket.set_option(tcp::no_delay(true), ec);
        socket.set_option(asio::socket_base::keep_alive(true), ec);
        // Out of the event loop: the connection's worker alone waits for its data.
        const int fd = socket.release(ec);
        if (ec) {
            return true;  // the socket closes with `socket`
        }
        if (!makeBlocking(fd)) {
            ::close(fd);
            return true;
        }
        Connections fresh;
        Connection& connection = fresh.emplace_back(fd);
        connection.remoteAddress = joinHostPort(peer.address().to_string(), peer.port());
        connection.fromLoopback = isLoopback(peer.address());
        const Admission admission = admit(fresh);
        if (admission != Admission::Taken) {
            ::close(fd);  // the peer sees the connection closed
        }
        return admission != Admission::NoThread;
    }

    // Moves the connection in `fresh` to the open ones and to a worker; it stays in `fresh` when
    // the server stops, when there is no room for it, or when no thread could be started.
    Admission admit(Connections& fresh) {
        std::shared_ptr<Worker> woken;
        {
            std::lock_guard lock(mu);
            if (stopping) {
                return Admission::Refused;
            }
            if (live >= connectionCap && !makeRoomLocked()) {
                return Admission::Refused;  // every connection runs a handler
            }
            const auto at = fresh.begin();
            at->deadline = Clock::now() + options.idleTimeout;
            connections.splice(connections.end(), fresh, at);
            ++live;
            if (idle.empty()) {
                if (startWorkerLocked(at)) {
                    return Admission::Taken;
                }
                fresh.splice(fresh.end(), connections, at);
                --live;
                makeRoomLocked();  // out of threads: free one for the connections still to come
                return Admission::NoThread;
            }
            woken = std::move(idle.back());
            idle.pop_back();
            woken->next = at;
        }
        woken->wake.notify_one();
        return Admission::Taken;
    }

    // Starts a worker for the open connection `first`; false when no thread could be started.
    // Called with `mu` held.
    bool startWorkerLocked(Connections::iterator first) {
        auto worker = std::make_shared<Worker>();
        try {
            worker->thread =
                std::thread([this, self = worker.get(), first] { runWorker(*self, first); });
        } catch (const std::system_error&) {
            return false;
        }
        workers.push_back(std::move(worker));
        return true;
    }

    // Cuts the oldest idle connection, else the oldest one still sending its request, to make room
    // for a new one; false when there is none. Called with `mu` held.
    bool makeRoomLocked() {
        for (const Phase phase : {Phase::Idle, Phase::Receiving}) {
            for (auto& connection : connections) {
                if (!connection.cutDone && connection.phase == phase) {
                    cut(connection);
                    return true;
                }
            }
        }
        return false;
    }

    // Cuts every connection whose phase has outlasted its time limit, then looks again a little
    // later; runs on the io thread until accepting stops.
    void startWatchdog() {
        const auto tick =
            std::clamp(std::min(options.idleTimeout, options.requestTimeout) / 4,
                       std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        watchdog.expires_after(tick);
        watchdog.async_wait([this](const error_code& ec) {
            if (ec || !acceptor.is_open()) {
                return;
            }
            {
                std::lock_guard lock(mu);
                const auto now = Clock::now();
                for (auto& connection : connections) {
                    if (connection.deadline < now) {
                        cut(connection);
                    }
                }
            }
            startWatchdog();
        });
    }

    // Moves a connection to `phase`, bounded by `limit` from now (none for Handling).
    void enter(Connection& connection, Phase phase, std::chrono::milliseconds limit) {
        std::lock_guard lock(mu);
        connection.phase = phase;
        connection.deadline =
            phase == Phase::Handling ? Clock::time_point::max() : Clock::now() + limit;
    }

    // Stops accepting and waits (releasing `lock` on `mu` meanwhile) until the listening socket is
    // closed, so that no connection is taken once close() or shutdown() has begun. The wait is
    // bounded in case the event loop has already ended.
    void stopAccepting(std::unique_lock<std::mutex>& lock) {
        if (serving) {
            asio::post(io, [this] {
                error_code ignored;
                acceptor.close(ignored);
                retryTimer.cancel();
                watchdog.cancel();
                std::lock_guard closedLock(mu);
                acceptorClosed = true;
                changed.notify_all();
            });
            changed.wait_for(lock, std::chrono::seconds(2),
                             [this] { return acceptorClosed || !serving; });
        } else {
            error_code ignored;
            acceptor.close(ignored);
            acceptorClosed = true;
        }
    }

    // Wakes a connection's thread by shutting its descriptor down. Called with `mu` held.
    static void cut(Connection& connection) {
        if (connection.open && !connection.cutDone) {
            ::shutdown(connection.fd, SHUT_RDWR);
            connection.cutDone = true;
        }
    }

    void closeNow() {
        std::unique_lock lock(mu);
        stopping = true;
        closed = true;
        stopAccepting(lock);
        for (auto& connection : connections) {
            cut(connection);
        }
        wakeIdleLocked();
        changed.notify_all();
    }

    // Wakes the idle workers so that they see `stopping` and end. Called with `mu` held.
    void wakeIdleLocked() {
        for (const auto& worker : idle) {
            worker->wake.notify_one();
        }
    }

    // Joins the workers that have ended.
    void reapFinished() {
        std::list<std::shared_ptr<Worker>> done;
        {
            std::lock_guard lock(mu);
            for (auto it = workers.begin(); it != workers.end();) {
                auto next = std::next(it);
                if ((*it)->finished) {
                    done.splice(done.end(), workers, it);
                }
                it = next;
            }
        }
        for (auto& worker : done) {
            worker->thread.join();
        }
    }

    void joinAll() {
        std::list<std::shared_ptr<Worker>> all;
        {
            std::lock_guard lock(mu);
            all.swap(workers);
        }
        for (auto& worker : all) {
            worker->thread.join();
        }
    }

    // ---- workers ----

    // Serves `first`, then each connection handed over while idle, until the worker should end.
    void runWorker(Worker& worker, Connections::iterator first) {
        for (std::optional<Connections::iterator> at = first; at;
             at = nextConnection(worker, *at)) {
            runConnection(**at);
        }
    }

    // Removes the ended connection `done` and waits, idle, for the next one; nothing when the
    // server stops or none comes within kWorkerIdleTime, and the worker ends.
    std::optional<Connections::iterator> nextConnection(Worker& worker,
                                                        Connections::iterator done) {
        std::unique_lock lock(mu);
        connections.erase(done);
        --live;
        changed.notify_all();
        if (!stopping) {
            idle.push_back(worker.shared_from_this());
            worker.wake.wait_for(lock, kWorkerIdleTime, [&] { return worker.next || stopping; });
        }
        if (worker.next) {  // taken off `idle` by the one handing it over
            const auto at = *worker.next;
            worker.next.reset();
            return at;
        }
        std::erase_if(idle, [&](const auto& waiting) { return waiting.get() == &worker; });
        worker.finished = true;
        return std::nullopt;
    }

    // ---- one connection ----

    void runConnection(Connection& connection) {
        beast::flat_buffer buffer;
        try {
            while (awaitRequest(connection, buffer) && serveRequest(connection, buffer)) {
            }
        } catch (const std::exception&) {
            // A library failure ends this connection only.
        }
        {
            std::lock_guard lock(mu);
            connection.open = false;
        }
        ::close(connection.fd);
    }

    // Waits, idle, for the first bytes of the next request; false when the connection should end.
    bool awaitRequest(Connection& connection, beast::flat_buffer& buffer) {
        {
            std::lock_guard lock(mu);
            if (stopping) {
                return false;
            }
            connection.phase = Phase::Idle;
            connection.deadline = Clock::now() + options.idleTimeout;
        }
        if (buffer.size() == 0) {
            // Blocks while the connection is idle; the watchdog's cut ends the wait.
            error_code ec;
            const std::size_t n = connection.stream.read_some(buffer.prepare(kFirstRead), ec);
            if (ec) {
                return false;
            }
            buffer.commit(n);
        }
        std::lock_guard lock(mu);
        connection.phase = Phase::Receiving;
        connection.deadline = Clock::now() + options.requestTimeout;
        return !stopping && !connection.cutDone;  // cut by a shutdown or to make room
    }

    // Reads one request, answers it; true when the connection stays open for another.
    bool serveRequest(Connection& connection, beast::flat_buffer& buffer) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        error_code ec;
        bool fieldTooLong = false;
        try {
            http::read_header(connection.stream, buffer, parser, ec);
        } catch (const std::length_error&) {
            fieldTooLong = true;  // one line longer than a header field may be stored
        }
        if (fieldTooLong || ec == http::error::header_limit) {
            if (writeAnswer(connection, 11, false,
                            ServerResponse::text(431, "431 Request Header Fields Too Large"),
                            false) == Written::Closing) {
                lingerClose(connection);
            }
            return false;
        }
        if (ec) {
            if (isParseError(ec)) {
                if (writeAnswer(connection, 11, false, ServerResponse::text(400, "400 Bad Request"),
                                false) == Written::Closing) {
                    lingerClose(connection);
                }
            }
            return false;
        }

        const auto& head = parser.get();
        const unsigned version = head.version();
        ServerRequest request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        splitTarget(request.target, request.path, request.query);
        for (const auto& field : head) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.remoteAddress = connection.remoteAddress;
        request.fromLoopback = connection.fromLoopback;
        const bool expectContinue =
            version >= 11 && equalFold(request.header("Expect"), "100-continue");
        const bool keepAliveAsked = parser.keep_alive();

        std::optional<Route> route = findRoute(request.path);
        ServerResponse response;
        bool keep = keepAliveAsked;
        if (!route) {
            response = ServerResponse::text(404, "404 page not found");
            // Without a 100 Continue the client may never send the body: close instead.
            keep =
                keep && !expectContinue && discardBody(connection, buffer, parser, kDiscardLimit);
        } else {
            bool truncated = false;
            switch (readBody(connection, buffer, parser, route->limit, expectContinue, request.body,
                             truncated)) {
                case BodyResult::Complete:
                    request.bodyTruncated = truncated;
                    enter(connection, Phase::Handling, {});
                    response = callHandler(route->handler, request);
                    if (truncated) {
                        enter(connection, Phase::Receiving, options.requestTimeout);
                        keep = keep && discardBody(connection, buffer, parser, kUnlimited);
                    }
                    break;
                case BodyResult::TooLarge:
                    response = ServerResponse::text(413, "request body too large");
                    keep = false;
                    break;
                case BodyResult::Malformed:
                    response = ServerResponse::text(400, "400 Bad Request");
                    keep = false;
                    break;
                case BodyResult::Broken:
                    return false;
            }
        }
        if (observer)
            observer(request, route ? std::string_view(request.path) : "", response.status);
        const auto kept =
            writeAnswer(connection, version, keep, std::move(response), request.method == "HEAD");
        if (kept == Written::Closing) {
            lingerClose(connection);
        }
        return kept == Written::KeepOpen;
    }

    std::optional<Route> findRoute(std::string_view path) {
        std::lock_guard lock(routesMu);
        const auto it = routes.find(path);
        if (it == routes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    static ServerResponse callHandler(const Handler& handler, const ServerRequest& request) {
        try {
            return handler(request);
        } catch (const std::exception&) {
            return ServerResponse::text(500, "internal server error");
        }
    }

    // Reads the body into `body`, honouring the route's cap; sends 100 Continue when the client
    // waits for it and the body will be read.
    BodyResult readBody(Connection& connection, beast::flat_buffer& buffer,
                        http::request_parser<http::buffer_body>& parser,
                        const std::optional<BodyLimit>& limit, bool expectContinue,
                        std::string& body, bool& truncated) {
        const std::uint64_t cap = limit ? limit->bytes : kUnlimited;
        const bool reject = limit && limit->over == BodyLimit::Over::Reject;
        const auto length = parser.content_length();
        if (reject && length && *length > cap) {
            return BodyResult::TooLarge;
        }
        if (!parser.is_done() && expectContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            asio::write(connection.stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
            if (ec) {
                return BodyResult::Broken;
            }
        }
        // Read one byte past the cap to learn whether the body is longer.
        while (!parser.is_done() && body.size() <= cap) {
            const std::uint64_t room = cap - body.size();
            std::size_t want = room >= kReadChunk ? kReadChunk : static_cast<std::size_t>(room) + 1;
            // A declared length bounds the read: no 64 KiB buffer to clear for a small body.
            if (length && *length > body.size()) {
                want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - body.size()));
            }
            const std::size_t old = body.size();
            body.resize(old + want);
            parser.get().body().data = body.data() + old;
            parser.get().body().size = want;
            error_code ec;
            http::read(connection.stream, buffer, parser, ec);
            body.resize(old + want - parser.get().body().size);
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                return isParseError(ec) ? BodyResult::Malformed : BodyResult::Broken;
            }
        }
        if (body.size() > cap) {
            if (reject) {
                return BodyResult::TooLarge;
            }
            body.resize(static_cast<std::size_t>(cap));
            truncated = true;
        }
        return BodyResult::Complete;
    }

    // Reads and drops up to `most` bytes of body still unread; true when the body ended.
    static bool discardBody(Connection& connection, beast::flat_buffer& buffer,
                            http::request_parser<http::buffer_body>& parser, std::uint64_t most) {
        std::vector<char> scratch(kReadChunk);
        std::uint64_t dropped = 0;
        while (!parser.is_done()) {
            if (dropped > most) {
                return false;
            }
            parser.get().body().data = scratch.data();
            parser.get().body().size = scratch.size();
            error_code ec;
            http::read(connection.stream, buffer, parser, ec);
            dropped += scratch.size() - parser.get().body().size;
            if (ec && ec != http::error::need_buffer) {
                return false;
            }
        }
        return true;
    }

    // Writes an answer; `keep` asks for the connection to stay open, which the handler's
    // "Connection: close" or a shutdown can overrule.
    Written writeAnswer(Connection& connection, unsigned version, bool keep,
                        ServerResponse response, bool headOnly) {
        {
            std::lock_guard lock(mu);
            if (stopping) {
                keep = false;
            }
            connection.phase = Phase::Writing;
            connection.deadline = Clock::now() + options.requestTimeout;
        }
        auto onWritten = std::move(response.onWritten);
        if (response.status < 100 || response.status > 999) {
            response = ServerResponse::text(500, "internal server error");
            onWritten = nullptr;  // what the handler meant to hand out was not sent
        }
        // The body is written from where it is held (the response's own string or the shared
        // one), which stays alive until this function returns.
        http::response<http::span_body<const char>> out;
        out.version(version == 10 ? 10 : 11);
        out.result(static_cast<unsigned>(response.status));
        if (http::obsolete_reason(out.result()) == "<unknown-status>") {
            out.reason(fmt::format("status code {}", response.status));
        }
        for (const auto& [name, value] : response.headers) {
            if (!validHeaderName(name) || equalFold(name, "Content-Length") ||
                equalFold(name, "Transfer-Encoding")) {
                continue;
            }
            if (equalFold(name, "Connection") && equalFold(value, "close")) {
                keep = false;
                continue;
            }
            out.insert(name, cleanHeaderValue(value));
        }
        if (out.find(http::field::date) == out.end()) {
            out.set(http::field::date, httpDate(std::chrono::system_clock::now()));
        }
        if (statusAllowsBody(response.status)) {
            const std::string& body = response.sharedBody ? *response.sharedBody : response.body;
            out.content_length(body.size());
            if (!headOnly) {
                out.body() = {body.data(), body.size()};
            }
        }
        out.keep_alive(keep);

        error_code ec;
        http::response_serializer<http::span_body<const char>> serializer(out);
        if (headOnly || !statusAllowsBody(response.status)) {
            http::write_header(connection.stream, serializer, ec);
        } else {
            // Piece by piece, each piece renewing the time limit: a slow reader that keeps
            // reading gets a long answer, one that stops reading is cut.
            serializer.limit(kReadChunk);
            while (!ec && !serializer.is_done()) {
                http::write_some(connection.stream, serializer, ec);
                enter(connection, Phase::Writing, options.requestTimeout);
            }
        }
        if (onWritten) {
            onWritten(!ec);
        }
        if (ec) {
            return Written::Failed;
        }
        return keep ? Written::KeepOpen : Written::Closing;
    }

    // Ends the sending side and reads what the peer still sends for a short while, so that the
    // peer sees the answer rather than a reset.
    static void lingerClose(Connection& connection) {
        if (::shutdown(connection.fd, SHUT_WR) != 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
        std::array<char, 16 * 1024> scratch{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd wait{connection.fd, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                return;
            }
            const ssize_t n = ::recv(connection.fd, scratch.data(), scratch.size(), 0);
            if (n <= 0) {
                return;
            }
        }
    }
};

HttpServer::HttpServer() : HttpServer(ServerOptions{}) {}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::observe(AnswerObserver observer) { impl_->observer = std::move(observer); }

void HttpServer::route(std::string path, Handler handler, std::optional<BodyLimit> limit) {
    std::lock_guard lock(impl_->routesMu);
    impl_->routes.insert_or_assign(std::move(path), Impl::Route{std::move(handler), limit});
}

Result<void> HttpServer::listen(std::string host, std::uint16_t port) {
    Impl& s = *impl_;
    const std::string shown = joinHostPort(host, port);
    if (s.acceptor.is_open()) {
        return fail("listen tcp {}: already listening", shown);
    }
    error_code ec;
    auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
        tcp::resolver resolver(s.io);
        const auto found = resolver.resolve(host, "", ec);
        if (ec || found.empty()) {
            return fail("listen tcp {}: lookup {}: {}", shown, host,
                        ec ? errorText(ec) : std::string("no such host"));
        }
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, port);
    auto failed = [&](std::string_view op) {
        error_code ignored;
        s.acceptor.close(ignored);
        return fail("listen tcp {}: {}: {}", shown, op, errorText(ec));
    };
    if (s.acceptor.open(endpoint.protocol(), ec); ec) {
        return failed("socket");
    }
    if (s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
        return failed("setsockopt");
    }
    if (s.acceptor.bind(endpoint, ec); ec) {
        return failed("bind");
    }
    if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return failed("listen");
    }
    const auto local = s.acceptor.local_endpoint(ec);
    if (ec) {
        return failed("getsockname");
    }
    s.boundPort = local.port();
    s.shownAddress = shown;
    // The connection threads live long and free what others allocated (a listener's pending
    // list): one arena for all keeps the resident size at one high-water mark.
    sys::shareOneMallocArena();
    const std::uint64_t files = sys::raiseOpenFileLimit();
    const std::uint64_t room =
        files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
    s.connectionCap = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(s.options.maxConnections, room)));
    return ok();
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

Result<void> HttpServer::serve() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopping) {
            return ok();
        }
        if (s.serving) {
            return fail("serve: already serving");
        }
        if (!s.acceptor.is_open()) {
            return fail("serve: not listening");
        }
        s.serving = true;
    }
    s.startAccept();
    s.startWatchdog();
    try {
        s.io.run();
    } catch (const std::exception& e) {
        std::lock_guard lock(s.mu);
        s.serving = false;
        return fail("serve: {}", e.what());
    }
    std::lock_guard lock(s.mu);
    s.serving = false;
    s.changed.notify_all();
    if (s.acceptError && !s.stopping) {
        return fail(*s.acceptError);
    }
    return ok();
}

bool HttpServer::shutdown(std::chrono::milliseconds limit) {
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    {
        std::unique_lock lock(s.mu);
        s.stopping = true;
        s.stopAccepting(lock);
        for (auto& connection : s.connections) {
            if (connection.phase == Impl::Phase::Idle ||
                connection.phase == Impl::Phase::Receiving) {
                Impl::cut(connection);
            }
        }
        s.wakeIdleLocked();
        finished = s.changed.wait_until(lock, deadline, [&] { return s.live == 0 || s.closed; }) &&
                   s.live == 0;
    }
    if (finished) {
        s.joinAll();  // every worker is idle and woken, or ending
    } else {
        s.closeNow();
        s.reapFinished();
    }
    return finished;
}

void HttpServer::close() { impl_->closeNow(); }

}  // namespace orvak::net
