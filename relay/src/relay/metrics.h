#pragma once
// The relay's GET /metrics: its answers by route, its webhooks and deliveries by outcome, its
// pending deliveries and its registrations, in the Prometheus text format.

#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "net/metrics.h"
#include "relay/service.h"

namespace orvak::relay {

/// The metric families of a /stats document and the request counts. A number missing from the
/// document leaves its sample out.
std::vector<net::MetricFamily> relayMetrics(const nlohmann::json& stats,
                                            const net::RequestCounter& requests);

/// Mounts GET /metrics on `server` and counts every answer the server gives. The numbers are
/// those of /stats (Service::stats). `service` must outlive the server's connection
/// threads, as for installRoutes.
void mountMetrics(net::HttpServer& server, Service& service);

}  // namespace orvak::relay
