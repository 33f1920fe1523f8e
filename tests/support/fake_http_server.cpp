/*
 * Runs an httplib server on its own thread and turns its requests into records that tests can
 * inspect. One catch-all handler stores the request, picks the newest matching route or the
 * fallback, waits out the route's delay and writes the answer. Tests and worker threads share the
 * routes and records under one mutex, whose condition variable signals both arrivals and shutdown.
 * Construction binds the port before it starts the thread; destruction wakes delayed requests,
 * stops the listener and joins.
 */
#include "support/fake_http_server.h"

#include <curl/curl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/percent_decoding.h"
#include "support/test_ca.h"

namespace orvak::testing {
namespace {

// Every test executable that talks HTTP links this file; libcurl is set up once before main.
[[maybe_unused]] const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Pseudo-headers cpp-httplib adds to a request; they were not sent by the client.
bool isPseudoHeader(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

bool methodMatches(std::string_view pattern, std::string_view method) {
    return pattern == "*" || pattern == method;
}

bool pathMatches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*')
        return hasPrefix(path, pattern.substr(0, pattern.size() - 1));
    return pattern == path;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& header) { return equalFoldAscii(header.first, name); });
}

// Walks the pairs between "&" signs and decodes names before comparing. In "flag&since=a%20b",
// `since` gives "a b", while `flag`, having no "=", gives the same empty string as an absent
// parameter.
std::string RecordedRequest::queryParam(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string()
                                                : percentDecode(pair.substr(eq + 1), true);
        }
    }
    return {};
}

FakeResponse FakeResponse::json(int status, std::string body) {
    return FakeResponse{status, std::move(body), "application/json", {}};
}

FakeResponse FakeResponse::text(int status, std::string body) {
    return FakeResponse{status, std::move(body), "text/plain; charset=utf-8", {}};
}

// The mutex guards routes, fallback, records and stopping. The scheme and port are set in start()
// before the thread runs and are only read afterwards.
struct FakeHttpServer::Impl {
    struct Route {
        std::string method;
        std::string path;
        FakeHttpServer::Handler handler;
        std::chrono::milliseconds delay;
    };

    std::unique_ptr<httplib::Server> server;
    std::string scheme;
    std::uint16_t port = 0;
    std::thread thread;
    // Lets stop() leave its polling loop when listening ended before is_running() was seen true;
    // atomic because it is read without the mutex.
    std::atomic<bool> listenEnded{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, or the server is stopping
    std::vector<Route> routes;
    Handler fallback = [](const RecordedRequest&) {
        return FakeResponse::text(404, "404 page not found\n");
    };
    std::vector<RecordedRequest> records;
    bool stopping = false;

    void start(std::unique_ptr<httplib::Server> created, std::string schemeName);
    void serve(const httplib::Request& request, httplib::Response& response);
    void stop();
};

// Both throws come before the thread is started, so a failed constructor, for which
// ~FakeHttpServer does not run, leaves no thread to join.
void FakeHttpServer::Impl::start(std::unique_ptr<httplib::Server> created, std::string schemeName) {
    server = std::move(created);
    scheme = std::move(schemeName);
    if (!server->is_valid()) throw std::runtime_error("fake HTTP server: invalid TLS setup");
    server->set_tcp_nodelay(true);
    // No SO_REUSEPORT: a second listener must never share a test's port.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Idle keep-alive connections hold a worker; keep that short so the destructor is quick.
    server->set_keep_alive_timeout(1);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Binding here and not on the thread means the port is known when the constructor returns.
    const int bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1:0");
    port = static_cast<std::uint16_t>(bound);
    thread = std::thread([this] {
        server->listen_after_bind();
        listenEnded = true;
    });
}

void FakeHttpServer::Impl::serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.target = request.target;
    // Split from the raw target because httplib's own path is already decoded: "/a%2Fb?x=1" gives
    // path "/a%2Fb" and query "x=1".
    const auto question = record.target.find('?');
    record.path = record.target.substr(0, question);
    if (question != std::string::npos) record.query = record.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
        if (!isPseudoHeader(name)) record.headers.emplace_back(name, value);
    }
    record.body = request.body;

    Handler handler;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex);
        records.push_back(record);
        // Searching from the back lets a later registration override an earlier one, which stays
        // in the list.
        const auto route =
            std::find_if(routes.rbegin(), routes.rend(), [&record](const Route& candidate) {
                return methodMatches(candidate.method, record.method) &&
                       pathMatches(candidate.path, record.path);
            });
        // Copied so that it can run without the mutex: a handler may then block, register routes
        // or read the records without stalling other requests or deadlocking.
        handler = route != routes.rend() ? route->handler : fallback;
        if (route != routes.rend()) delay = route->delay;
    }
    changed.notify_all();
    if (delay.count() > 0) {
        std::unique_lock lock(mutex);
        // New requests also wake this wait, but only stopping ends it early; the handler then
        // still runs and its answer is written.
        changed.wait_for(lock, delay, [this] { return stopping; });
    }

    const FakeResponse answer = handler(record);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // set_content would add a Content-Type header, so the body is set directly when none is
    // wanted.
    if (answer.contentType.empty()) {
        response.body = answer.body;
    } else {
        response.set_content(answer.body, answer.contentType.c_str());
    }
}

void FakeHttpServer::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        // Set before the join, because the listening thread waits for its workers and a delayed
        // request would hold it for the rest of its delay. A handler blocked on a condition of its
        // own must be released by its owner first, as FakeHomeserver's destructor does.
        stopping = true;
    }
    changed.notify_all();
    // stop() is a no-op until the accept loop runs, so wait for it to have started (or ended).
    while (!server->is_running() && !listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server->stop();
    thread.join();
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->start(std::make_unique<httplib::Server>(), "http");
}

FakeHttpServer::FakeHttpServer(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
    impl_->start(std::make_unique<httplib::SSLServer>(ca.certPath().c_str(), ca.keyPath().c_str()),
                 "https");
}

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler,
                        std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(
        Impl::Route{std::move(method), std::move(path), std::move(handler), delay});
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponse response,
                        std::chrono::milliseconds delay) {
    on(
        std::move(method), std::move(path),
        [response = std::move(response)](const RecordedRequest&) { return response; }, delay);
}

void FakeHttpServer::setFallback(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // The copy is made under the lock, so callers may iterate over it or move from it while
    // requests keep arriving.
    return impl_->records;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(std::string_view method,
                                                        std::string_view path) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(impl_->mutex);
    for (const auto& record : impl_->records) {
        // The path is compared exactly, without the star rule of routes; queries are split off
        // earlier, so "/a?x=1" counts for "/a".
        if (methodMatches(method, record.method) && record.path == path) matching.push_back(record);
    }
    return matching;
}

std::size_t FakeHttpServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.size();
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts the stored records, so after clearRequests() the count starts from zero again.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

}  // namespace orvak::testing
