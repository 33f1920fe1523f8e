/*
 * Builds the Prometheus metric families from the relay's stats document and a request counter, and
 * serves them at /metrics. relayMetrics maps stats keys to families through three helpers: one for
 * a plain number, one for several numbers told apart by a label, and one for an object of counts
 * by reason. The helpers skip values that are absent or not numeric, so a changed stats key makes
 * a sample vanish without an error. mountMetrics ties this to the server and computes the families
 * afresh for each request.
 */
#include "relay/metrics.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvak::relay {
namespace {

// The number under `key`, if there is one.
std::optional<double> numberAt(const nlohmann::json& object, const char* key) {
    // A value that is no object has no keys, so it gives nothing, just like a missing key.
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    // Strings, booleans and null are left out rather than converted, so a sample is not reported
    // as 0 when its number is unknown.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A family with one sample per (label value, stats key) pair that the document holds.
net::MetricFamily labelled(std::string name, std::string help, net::MetricType type,
                           const nlohmann::json& stats, const char* label,
                           std::initializer_list<std::pair<const char*, const char*>> keys) {
    net::MetricFamily family{std::move(name), std::move(help), type, {}};
    for (const auto& [value, key] : keys) {
        // A missing key drops its own sample alone; the family and its other samples remain.
        if (auto number = numberAt(stats, key)) {
            family.samples.push_back({{{label, value}}, *number});
        }
    }
    return family;
}

// A family of one unlabelled sample.
net::MetricFamily single(std::string name, std::string help, net::MetricType type,
                         const nlohmann::json& stats, const char* key) {
    net::MetricFamily family{std::move(name), std::move(help), type, {}};
    if (auto number = numberAt(stats, key)) family.samples.push_back({{}, *number});
    return family;
}

// A counter with one sample per reason of the object under `key`.
net::MetricFamily byReason(std::string name, std::string help, const nlohmann::json& stats,
                           const char* key) {
    // The label values come from the document itself, so a new reason shows up without a change
    // here: {"refused": {"x": 3}} gives one sample with reason "x" and value 3.
    net::MetricFamily family{std::move(name), std::move(help), net::MetricType::Counter, {}};
    if (const auto it = stats.find(key); it != stats.end() && it->is_object()) {
        for (const auto& [reason, count] : it->items()) {
            if (count.is_number())
                family.samples.push_back({{{"reason", reason}}, count.get<double>()});
        }
    }
    return family;
}

}  // namespace

std::vector<net::MetricFamily> relayMetrics(const nlohmann::json& stats,
                                            const net::RequestCounter& requests) {
    using net::MetricType;
    net::MetricFamily refused = byReason("orvak_relay_webhooks_refused_total",
                                         "Webhooks refused, by reason.", stats, "refused");
    // Reads the object of counts by reason; the plain total under "ignored" feeds the outcome
    // family further down.
    net::MetricFamily ignored = byReason(
        "orvak_relay_webhooks_ignored_total",
        "Webhooks answered 200 and not delivered, by reason: no_event_header (no "
        "X-Forgejo-Event header), unknown_event, other_action (an action of the event that is "
        "not delivered) or no_listener (no listener registered for the event's repository).",
        stats, "ignored_by_reason");
    std::vector<net::MetricFamily> families;
    families.push_back(
        requests.family("orvak_relay_http_requests_total",
                        "HTTP requests answered, by route, method and status code."));
    families.push_back(single("orvak_relay_webhooks_received_total", "Webhooks received.",
                              MetricType::Counter, stats, "received"));
    // Each pair holds the label value first and the stats key second. They differ for duplicates:
    // the sample is labelled "duplicate" but read from "duplicates".
    families.push_back(
        labelled("orvak_relay_webhooks_total",
                 "Webhooks taken in, by outcome: accepted (delivered to the "
                 "listeners), ignored (an event no listener acts on) or duplicate.",
                 MetricType::Counter, stats, "outcome",
                 {{"accepted", "accepted"}, {"ignored", "ignored"}, {"duplicate", "duplicates"}}));
    families.push_back(std::move(refused));
    families.push_back(std::move(ignored));
    families.push_back(
        labelled("orvak_relay_deliveries_total",
                 "Delivery attempts to listeners, by outcome: delivered, retried "
                 "(failed and scheduled again) or failed (given up).",
                 MetricType::Counter, stats, "outcome",
                 {{"delivered", "delivered"}, {"retried", "retried"}, {"failed", "failed"}}));
    families.push_back(single("orvak_relay_deliveries_resumed_total",
                              "Deliveries read back from the store at start.", MetricType::Counter,
                              stats, "resumed"));
    // A gauge, since the number of pending deliveries falls as well as rises; the same goes for
    // registrations.
    families.push_back(single("orvak_relay_deliveries_pending",
                              "Deliveries stored and not yet delivered or given up.",
                              MetricType::Gauge, stats, "pending"));
    families.push_back(single("orvak_relay_registrations", "Listeners registered.",
                              MetricType::Gauge, stats, "registrations"));
    families.push_back(single("orvak_relay_registrations_refused_total",
                              "Registration requests refused for a missing or wrong token.",
                              MetricType::Counter, stats, "unauthorized_registrations"));
    return families;
}

void mountMetrics(net::HttpServer& server, Service& service) {
    // Shared ownership keeps the counter alive after this function returns, as the route's handler
    // holds a copy of the pointer. The service is captured by reference instead, so its lifetime
    // is up to the caller.
    auto requests = std::make_shared<net::RequestCounter>();
    net::countRequests(server, requests);
    server.route(
        "/metrics",
        [&service, requests](const net::ServerRequest& request) {
            return net::metricsResponse(request, relayMetrics(service.stats(), *requests));
        },
        net::kNoBody, net::RunOn::IoThread);
}

}  // namespace orvak::relay
