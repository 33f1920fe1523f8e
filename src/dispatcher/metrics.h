#pragma once
// The dispatcher's GET /metrics: its answers by route, its slots by state, its queue length and
// the comments it could not post.

#include "dispatcher/dispatcher.h"
#include "net/http_server.h"

namespace orvak::dispatcher {

/// Mounts GET /metrics on `server` and counts every answer the server gives. The dispatcher must
/// outlive the server's threads, as for router.
void mountMetrics(net::HttpServer& server, const Dispatcher& dispatcher);

}  // namespace orvak::dispatcher
