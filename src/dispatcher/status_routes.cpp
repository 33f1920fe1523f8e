/*
 * Serves the dispatcher's current state over HTTP as an HTML page, as JSON and as an event stream.
 * The page, the JSON body and the text given to the stream all start from report(), so they show
 * the same fields. A relay report nudges the stream through the callback set in the constructor.
 * The handlers keep no state of their own and build a fresh report for each request they accept.
 */
#include "dispatcher/status_routes.h"

#include <utility>

#include "dispatcher/status_assets.h"
#include "dispatcher/status_page.h"

namespace orvak::dispatcher {
namespace {

// HEAD takes the same path as GET, so its response is built in full, body included.
bool readOnly(const net::ServerRequest& request) {
    return request.method == "GET" || request.method == "HEAD";
}

net::ServerResponse statusMethodNotAllowed() {
    auto response = net::ServerResponse::text(405, "method not allowed");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
}

}  // namespace

// The relay callback names events_, which is constructed after relay_; that holds because the
// callback runs only when an outcome is reported, not during construction.
StatusPage::StatusPage(const Dispatcher& dispatcher, StatusSettings settings,
                       std::chrono::milliseconds heartbeat)
    : dispatcher_(dispatcher),
      settings_(std::move(settings)),
      relay_([this] { events_.nudge(); }),
      events_(
          dispatcher.changes(), [this] { return statusJson(report()); }, heartbeat) {}

void StatusPage::mount(net::HttpServer& server) {
    server.route(
        "/", [this](const net::ServerRequest& r) { return handlePage(r); }, net::kNoBody);
    server.route(
        "/status", [this](const net::ServerRequest& r) { return handleStatus(r); }, net::kNoBody);
    server.route(
        "/events", [this](const net::ServerRequest& r) { return events_.handleEvents(r); },
        net::kNoBody);
}

StatusReport StatusPage::report() const {
    // The local pointer keeps this view alive while it is read, even if the dispatcher publishes a
    // newer one meanwhile.
    const std::shared_ptr<const DispatcherView> view = dispatcher_.currentView();
    return makeStatusReport(dispatcher_.repository(), settings_, relay_.read(), *view,
                            dispatcher_.recentActivity(), dispatcher_.now());
}

net::ServerResponse StatusPage::handlePage(const net::ServerRequest& request) const {
    if (!readOnly(request)) return statusMethodNotAllowed();
    net::ServerResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                        {"Content-Security-Policy", std::string(statusContentSecurityPolicy())},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Cache-Control", "no-store"}};
    response.body = renderStatusPage(report());
    return response;
}

net::ServerResponse StatusPage::handleStatus(const net::ServerRequest& request) const {
    if (!readOnly(request)) return statusMethodNotAllowed();
    auto response = net::ServerResponse::json(200, statusJson(report()) + "\n");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace orvak::dispatcher
