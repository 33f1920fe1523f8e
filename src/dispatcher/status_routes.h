#pragma once
// The dispatcher's status page: GET / (the page), GET /status (its data as JSON) and GET /events
// (its live updates). Read-only and open: they change nothing and take no body.

#include "dispatcher/dispatcher.h"
#include "dispatcher/status_events.h"
#include "dispatcher/status_report.h"
#include "net/http_server.h"

namespace orvak::dispatcher {

/// Serves the status of one dispatcher. Must outlive the server it is mounted on, and the
/// dispatcher must outlive it.
class StatusPage {
public:
    /// `heartbeat`: how often a quiet event stream gets a comment line.
    StatusPage(const Dispatcher& dispatcher, StatusSettings settings,
               std::chrono::milliseconds heartbeat = kStatusHeartbeat);
    StatusPage(const StatusPage&) = delete;
    StatusPage& operator=(const StatusPage&) = delete;

    /// Mounts GET /, GET /status and GET /events on `server`.
    void mount(net::HttpServer& server);

    /// The event streams.
    StatusEvents& events() { return events_; }

    /// Where the relay registration's outcomes are reported.
    RelayStatus& relay() { return relay_; }

    /// The report as of now.
    StatusReport report() const;

    /// GET /: the page, with its Content-Security-Policy, X-Content-Type-Options "nosniff" and
    /// Referrer-Policy "no-referrer".
    net::ServerResponse handlePage(const net::ServerRequest& request) const;
    /// GET /status: the report as JSON (statusJson) and a newline.
    net::ServerResponse handleStatus(const net::ServerRequest& request) const;

private:
    const Dispatcher& dispatcher_;
    const StatusSettings settings_;
    RelayStatus relay_;
    StatusEvents events_;  // last: its thread reads the members above
};

}  // namespace orvak::dispatcher
