/*
 * Counts answered requests and writes metric families as exposition text. An observer installed by
 * countRequests() feeds RequestCounter::record(), family() turns the counts into samples, and
 * metricsResponse() has writeMetrics() render the families it is given. The counter's map is the
 * only state shared between threads, and both of its methods take the mutex before touching it.
 */
#include "net/metrics.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace orvak::net {
namespace {

constexpr std::array kCountedMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// Matches exactly, so "get" counts as "other". The returned view points at static text and not at
// the argument, so it stays valid after the request is gone.
std::string_view methodLabel(std::string_view method) {
    for (const char* known : kCountedMethods) {
        if (method == known) return known;
    }
    return "other";
}

std::string_view typeName(MetricType type) {
    return type == MetricType::Counter ? "counter" : "gauge";
}

// Writes one line such as `hits{route="/a",code="200"} 3`. The braces are left out when there are
// no labels. Metric and label names go out as given; only label values are escaped.
void writeSample(std::string& out, const std::string& name, const MetricSample& sample) {
    out += name;
    if (!sample.labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [label, value] : sample.labels) {
            if (!first) out += ',';
            first = false;
            out += label;
            out += "=\"";
            out += escapeLabelValue(value);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    out += formatMetricValue(sample.value);
    out += '\n';
}

}  // namespace

// One pass over the input, so the backslashes added here are not escaped again. A raw line feed
// would end the sample line and a raw quote would end the value.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Double quotes stay as they are, because HELP text is not enclosed in quotes.
std::string escapeHelp(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string formatMetricValue(double value) {
    // NaN and infinities are handled first because the text format has its own spelling for them,
    // which differs from fmt's "nan" and "inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Counts are exact integers well below 2^53; print them without an exponent.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        return fmt::format("{}", static_cast<long long>(value));
    }
    return fmt::format("{}", value);
}

std::string writeMetrics(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& family : families) {
        out += fmt::format("# HELP {} {}\n", family.name, escapeHelp(family.help));
        out += fmt::format("# TYPE {} {}\n", family.name, typeName(family.type));
        for (const MetricSample& sample : family.samples) writeSample(out, family.name, sample);
    }
    return out;
}

ServerResponse metricsResponse(const ServerRequest& request,
                               const std::vector<MetricFamily>& families) {
    if (request.method != "GET" && request.method != "HEAD") {
        auto refused = ServerResponse::text(405, "method not allowed");
        // HTTP requires a 405 answer to list the allowed methods in Allow.
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    ServerResponse response;
    response.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    response.body = writeMetrics(families);
    return response;
}

void RequestCounter::record(std::string_view route, std::string_view method, int status) {
    // The key's strings are built before the lock is taken, which keeps their allocation out of
    // the critical section.
    std::tuple<std::string, std::string, int> key{route.empty() ? "unmatched" : std::string(route),
                                                  std::string(methodLabel(method)), status};
    const std::lock_guard lock(mu_);
    // A key seen for the first time starts at zero, so its first request makes it 1.
    ++counts_[std::move(key)];
}

MetricFamily RequestCounter::family(std::string name, std::string help) const {
    MetricFamily family{std::move(name), std::move(help), MetricType::Counter, {}};
    // Held for the whole copy, so the samples are one consistent snapshot, in the map's order:
    // route, then method, then status.
    const std::lock_guard lock(mu_);
    for (const auto& [key, count] : counts_) {
        const auto& [route, method, status] = key;
        family.samples.push_back(
            {{{"route", route}, {"method", method}, {"code", std::to_string(status)}},
             static_cast<double>(count)});
    }
    return family;
}

void countRequests(HttpServer& server, std::shared_ptr<RequestCounter> counter) {
    // The lambda owns a share of the counter and dereferences it for each observed answer, so
    // `counter` must not be null.
    server.observe([counter = std::move(counter)](const ServerRequest& request,
                                                  std::string_view route, int status) {
        counter->record(route, request.method, status);
    });
}

}  // namespace orvak::net
