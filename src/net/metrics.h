#pragma once
// Metrics in the Prometheus text exposition format (version 0.0.4): families of counters and
// gauges, their writer, and the per-route request counter that services feed from their server.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace orvak::net {

enum class MetricType { Counter, Gauge };

/// One value of a family with its labels (name, value), in the order they are written.
struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};

/// A metric family: `# HELP` and `# TYPE` lines followed by its samples. A family without
/// samples still announces itself, so that scrapers learn it exists.
struct MetricFamily {
    std::string name;
    std::string help;
    MetricType type = MetricType::Counter;
    std::vector<MetricSample> samples;
};

/// The exposition text of `families`, in the given order, ending with a newline.
std::string writeMetrics(const std::vector<MetricFamily>& families);

/// A label value escaped for the text format: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view value);

/// A HELP text escaped for the text format: backslash and line feed.
std::string escapeHelp(std::string_view text);

/// A number as the text format writes it: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string formatMetricValue(double value);

/// The answer of GET /metrics: the exposition text with its content type. Other methods than
/// GET and HEAD get 405.
ServerResponse metricsResponse(const ServerRequest& request,
                               const std::vector<MetricFamily>& families);

/// Counts answered requests by route, method and status code; safe from any thread. Routes are
/// the registered paths (an unrouted path counts as "unmatched") and unusual methods count as
/// "other", so that the label sets stay few whatever clients send.
class RequestCounter {
public:
    /// Records one answer; `route` is "" when no route matched the path.
    void record(std::string_view route, std::string_view method, int status);

    /// The family `name` with labels route, method and code.
    MetricFamily family(std::string name, std::string help) const;

private:
    mutable std::mutex mu_;
    std::map<std::tuple<std::string, std::string, int>, std::uint64_t> counts_;
};

/// Makes `server` count every answered request in `counter` (which the server's observer then
/// shares, so it lives as long as the server's threads). Call before serve().
void countRequests(HttpServer& server, std::shared_ptr<RequestCounter> counter);

}  // namespace orvak::net
