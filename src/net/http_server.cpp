// The server's front: listening, accepting and handing each connection to an I/O thread, the
// watchdog of the connections' time limits, and the stop. Each I/O thread runs an event loop of its
// own (Boost.Asio) and serves the connections handed to it whenever they are ready; handlers that
// block run on the handler pool.

#include "net/server_asio.h"

#include "net/http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "net/handler_pool.h"
#include "net/server_connections.h"
#include "net/server_exchange.h"
#include "net/server_text.h"
#include "sys/file_limit.h"
#include "sys/malloc_arenas.h"

namespace orvak::net {

namespace asio = boost::asio;

namespace detail {
namespace {

// Descriptors kept free of connections for files, pipes and outgoing calls.
constexpr std::uint64_t kReservedDescriptors = 64;
// How long a handler thread waits for work before it ends.
constexpr std::chrono::seconds kHandlerIdleTime{5};
// How long accepting pauses after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetry{50};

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

bool isTemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again;
}

std::size_t ioThreadCount(std::size_t asked) {
    if (asked > 0) {
        return asked;
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace detail

std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (detail::equalFold(key, name)) {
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
    using ConnectionTable = detail::ConnectionTable;
    using RouteTable = detail::RouteTable;
    using HandlerPool = detail::HandlerPool;
    using ExchangeShared = detail::ExchangeShared;
    using error_code = detail::error_code;
    using tcp = detail::tcp;
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    explicit Impl(const ServerOptions& given)
        : options(given),
          connections(given.maxConnections),
          pool(given.handlerThreads, given.handlerBacklog, detail::kHandlerIdleTime),
          loads(makeEach<detail::LoopLoad>(detail::ioThreadCount(given.ioThreads))),
          // One thread runs each loop.
          loops(makeEach<asio::io_context>(loads.size(), 1)),
          acceptor(*loops.front()),
          retryTimer(*loops.front()),
          watchdog(*loops.front()) {}

    ~Impl() {
        closeNow();
        pool.join();
        stopLoops();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // `count` objects of type T, each made from `args`, at addresses that never move.
    template <typename T, typename... Args>
    static std::vector<std::unique_ptr<T>> makeEach(std::size_t count, const Args&... args) {
        std::vector<std::unique_ptr<T>> made;
        made.reserve(count);
        for (std::size_t i = 0; i < count; ++i) made.push_back(std::make_unique<T>(args...));
        return made;
    }

    const ServerOptions options;
    ConnectionTable connections;
    RouteTable routes;
    AnswerObserver observer;       // set before serving
    std::function<void()> settle;  // set before serving
    // The pool's handlers post into the loops; the pool is joined before the loops stop.
    HandlerPool pool;
    ExchangeShared shared{options, connections, pool, routes, observer, settle};
    std::vector<std::unique_ptr<detail::LoopLoad>> loads;  // one per loop, outliving them
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // One event loop per I/O thread; the first also accepts and runs the watchdog. The loops go
    // after what their connections use: a loop's destruction drops the connections it holds.
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    asio::steady_timer watchdog;
    std::size_t nextLoop = 0;  // the loop the next connection goes to; used by the first loop
    std::uint16_t boundPort = 0;
    std::string shownAddress;  // the listen address as given, for error texts

    std::mutex mu;
    std::condition_variable changed;
    bool serving = false;
    bool acceptorClosed = false;
    bool stopping = false;  // no new connections
    std::optional<Error> acceptError;
    std::vector<WorkGuard> guards;       // keep the loops running while the server serves
    std::vector<std::thread> ioThreads;  // started by serve(); guarded by mu

    // ---- I/O threads ----

    void startLoops() {
        for (auto& loop : loops) {
            guards.push_back(asio::make_work_guard(*loop));
            ioThreads.emplace_back([context = loop.get()] { runLoop(*context); });
        }
    }

    static void runLoop(asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception&) {
                // A library failure ends the connection it happened on only.
            }
        }
    }

    // Ends the I/O threads; what their loops still hold is dropped with the loops.
    void stopLoops() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu);
            guards.clear();
            threads.swap(ioThreads);
        }
        for (auto& loop : loops) {
            loop->stop();
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

    // ---- accepting ----

    void startAccept() {
        const std::size_t index = nextLoop;
        nextLoop = (nextLoop + 1) % loops.size();
        acceptor.async_accept(*loops[index],
                              [this, index](const error_code& ec, tcp::socket socket) {
                                  onAccept(ec, std::move(socket), *loads[index]);
                              });
    }

    void onAccept(const error_code& ec, tcp::socket socket, detail::LoopLoad& load) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            if (!detail::isTemporaryAcceptError(ec)) {
                std::lock_guard lock(mu);
                acceptError =
                    Error(fmt::format("accept tcp {}: {}", shownAddress, detail::errorText(ec)));
                changed.notify_all();
                return;
            }
            retryTimer.expires_after(detail::kAcceptRetry);
            retryTimer.async_wait([this](const error_code& waited) {
                if (!waited && acceptor.is_open()) {
                    startAccept();
                }
            });
            return;
        }
        admit(std::move(socket), load);
        startAccept();
    }

    // Gives a new connection its place among the open ones and starts its exchange; a connection
    // without room is closed at once (the peer sees it closed).
    void admit(tcp::socket socket, detail::LoopLoad& load) {
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        socket.set_option(asio::socket_base::keep_alive(true), ec);
        const auto slot = connections.admit(socket.native_handle(), options.idleTimeout);
        if (!slot) {
            socket.close(ec);
            return;
        }
        detail::startExchange(shared, std::move(socket), *slot, load);
    }

    // Cuts every connection whose phase has outlasted its time limit, then looks again a little
    // later; runs on the first loop until accepting stops.
    void startWatchdog() {
        const auto tick =
            std::clamp(std::min(options.idleTimeout, options.requestTimeout) / 4,
                       std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        watchdog.expires_after(tick);
        watchdog.async_wait([this](const error_code& ec) {
            if (ec || !acceptor.is_open()) {
                return;
            }
            connections.cutOverdue();
            startWatchdog();
        });
    }

    // Stops accepting and waits (releasing `lock` on `mu` meanwhile) until the listening socket is
    // closed, so that no connection is taken once close() or shutdown() has begun. The wait is
    // bounded in case the event loop has already ended.
    void stopAccepting(std::unique_lock<std::mutex>& lock) {
        stopping = true;
        if (serving) {
            asio::post(*loops.front(), [this] {
                error_code ignored;
                acceptor.close(ignored);
                retryTimer.cancel();
                watchdog.cancel();
                std::lock_guard closedLock(mu);
                acceptorClosed = true;
                changed.notify_all();
            });
            changed.wait_for(lock, std::chrono::seconds(2), [this] { return acceptorClosed; });
        } else if (!acceptorClosed) {
            error_code ignored;
            acceptor.close(ignored);
            acceptorClosed = true;
            changed.notify_all();
        }
    }

    void closeNow() {
        {
            std::unique_lock lock(mu);
            stopAccepting(lock);
        }
        connections.stop(true);
        pool.stop(true);  // waiting handlers would only answer cut connections
    }
};

HttpServer::HttpServer() : HttpServer(ServerOptions{}) {}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::observe(AnswerObserver observer) { impl_->observer = std::move(observer); }

void HttpServer::settleBeforeAnswers(std::function<void()> settle) {
    impl_->settle = std::move(settle);
}

void HttpServer::route(std::string path, Handler handler, std::optional<BodyLimit> limit,
                       RunOn runOn) {
    impl_->routes.set(std::move(path), detail::Route{std::move(handler), limit, runOn});
}

Result<void> HttpServer::listen(std::string host, std::uint16_t port) {
    using detail::error_code;
    using detail::tcp;
    Impl& s = *impl_;
    const std::string shown = detail::joinHostPort(host, port);
    if (s.acceptor.is_open()) {
        return fail("listen tcp {}: already listening", shown);
    }
    error_code ec;
    auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
        tcp::resolver resolver(*s.loops.front());
        const auto found = resolver.resolve(host, "", ec);
        if (ec || found.empty()) {
            return fail("listen tcp {}: lookup {}: {}", shown, host,
                        ec ? detail::errorText(ec) : std::string("no such host"));
        }
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, port);
    auto failed = [&](std::string_view op) {
        error_code ignored;
        s.acceptor.close(ignored);
        return fail("listen tcp {}: {}: {}", shown, op, detail::errorText(ec));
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
    // The server's threads live long and free what others allocated (a handler's answer is freed
    // on an I/O thread): one arena for all keeps the resident size at one high-water mark.
    sys::shareOneMallocArena();
    const std::uint64_t files = sys::raiseOpenFileLimit();
    const std::uint64_t room =
        files > 2 * detail::kReservedDescriptors ? files - detail::kReservedDescriptors : files / 2;
    s.connections.setCap(static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(s.options.maxConnections, room))));
    return ok();
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

Result<void> HttpServer::serve() {
    Impl& s = *impl_;
    std::unique_lock lock(s.mu);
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
    asio::post(*s.loops.front(), [&s] {
        s.startAccept();
        s.startWatchdog();
    });
    try {
        s.startLoops();
    } catch (const std::system_error& e) {
        return fail("serve: {}", e.what());
    }
    s.changed.wait(lock, [&] { return s.acceptorClosed || s.acceptError; });
    if (s.acceptError && !s.stopping) {
        return fail(*s.acceptError);
    }
    return ok();
}

bool HttpServer::shutdown(std::chrono::milliseconds limit) {
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock lock(s.mu);
        s.stopAccepting(lock);
    }
    s.connections.stop(false);
    if (!s.connections.waitEmpty(deadline)) {
        s.closeNow();
        return false;
    }
    s.pool.join();  // every handler has finished with its connection
    s.stopLoops();
    return true;
}

void HttpServer::close() { impl_->closeNow(); }

}  // namespace orvak::net
