/*
 * Answers GET /metrics by building the metric families afresh for each request. The figures come
 * from the dispatcher's current view, from its running counts and from a request counter that the
 * server feeds. mountMetrics ties these together: it creates the counter, has the server count
 * into it, and registers a handler that passes it to dispatcherMetrics along with the dispatcher.
 */
#include "dispatcher/metrics.h"

#include <memory>
#include <string>
#include <vector>

#include "net/metrics.h"

namespace orvak::dispatcher {
namespace {

std::vector<net::MetricFamily> dispatcherMetrics(const Dispatcher& dispatcher,
                                                 const net::RequestCounter& requests) {
    net::MetricFamily byState{"orvak_dispatcher_slots",
                              "Configured slots by state (free, busy or lost).",
                              net::MetricType::Gauge,
                              {}};
    net::MetricFamily busy{"orvak_dispatcher_slot_busy",
                           "Whether the slot is working on a request (1) or free (0).",
                           net::MetricType::Gauge,
                           {}};
    double freeCount = 0;
    double busyCount = 0;
    double lostCount = 0;
    // Slots and queue length are both read from this one view, so they describe the same moment,
    // and the shared pointer keeps it alive until the function returns. The counts fetched further
    // down are separate calls and may already include later events.
    const std::shared_ptr<const DispatcherView> view = dispatcher.currentView();
    for (const SlotEntryPtr& entry : *view->slots()) {
        // Each slot falls into exactly one state, with busy tested before lost, so the three
        // counts add up to the number of slots: one busy, one lost and two idle slots give 1, 1
        // and 2.
        const SlotState& slot = entry->state();
        (slot.busy() ? busyCount : slot.lost() ? lostCount : freeCount) += 1;
        // A lost slot reports 0 here just as a free one does; only the counts by state tell them
        // apart.
        busy.samples.push_back({{{"slot", slot.Config.Name}}, slot.busy() ? 1.0 : 0.0});
    }
    // All three states get a sample even at zero, so a series does not vanish when its last slot
    // changes state.
    byState.samples = {{{{"state", std::string(kStatusBusy)}}, busyCount},
                       {{{"state", std::string(kStatusFree)}}, freeCount},
                       {{{"state", std::string(statusLost)}}, lostCount}};
    const TakeBackCounts takeBacks = dispatcher.takeBackCounts();
    net::MetricFamily takenBack{
        "orvak_dispatcher_take_backs_total",
        "Assignments the liveness checks took back from a slot, by reason (lost: the slot's "
        "listener stopped answering; max_busy: the slot was busy for longer than --max-busy).",
        net::MetricType::Counter,
        {{{{"reason", "lost"}}, static_cast<double>(takeBacks.lost)},
         {{{"reason", "max_busy"}}, static_cast<double>(takeBacks.maxBusy)}}};
    // The empty label set makes this a single unlabelled sample.
    net::MetricFamily queue{"orvak_dispatcher_queue_length",
                            "Requests waiting for a free slot.",
                            net::MetricType::Gauge,
                            {{{}, static_cast<double>(view->queue()->items().size())}}};
    net::MetricFamily commentsFailed{
        "orvak_dispatcher_comments_failed_total",
        "Comments on the forge that could not be posted, by comment (picked_up, follow_up, "
        "queued, queue_update, stop, refusal, slot_lost, busy_limit, queue_full) and reason "
        "(unauthorized, "
        "not_found, refused, "
        "server_error, unreachable, cancelled).",
        net::MetricType::Counter,
        {}};
    // Samples exist only for the pairs of comment and reason the dispatcher returns; with none,
    // the family has no samples.
    for (const auto& count : dispatcher.commentFailureCounts()) {
        commentsFailed.samples.push_back({{{"comment", count.kind}, {"reason", count.reason}},
                                          static_cast<double>(count.failures)});
    }
    // Fetched once, so the three families below share one reading.
    const DurabilityCounts durability = dispatcher.durabilityCounts();
    net::MetricFamily saveFailures{"orvak_dispatcher_state_save_failures_total",
                                   "Writes of the state file that failed.",
                                   net::MetricType::Counter,
                                   {{{}, static_cast<double>(durability.saveFailures)}}};
    net::MetricFamily notStored{
        "orvak_dispatcher_requests_not_stored_total",
        "Requests answered 503 because their change could not be saved (it was undone).",
        net::MetricType::Counter,
        {{{}, static_cast<double>(durability.notStored)}}};
    net::MetricFamily queueFull{
        "orvak_dispatcher_queue_full_refusals_total",
        "Requests refused because the queue had no room for them (--max-queue).",
        net::MetricType::Counter,
        {{{}, static_cast<double>(durability.queueFull)}}};
    return {requests.family("orvak_dispatcher_http_requests_total",
                            "HTTP requests answered, by route, method and status code."),
            std::move(byState),
            std::move(busy),
            std::move(queue),
            std::move(takenBack),
            std::move(commentsFailed),
            std::move(saveFailures),
            std::move(notStored),
            std::move(queueFull),
            dispatcher.requestGuard().refusalFamily("orvak_dispatcher_refused_requests_total")};
}

}  // namespace

void mountMetrics(net::HttpServer& server, const Dispatcher& dispatcher) {
    // Shared between the server's counting and the handler below, whose captured copy keeps the
    // counter alive as long as the route. The dispatcher is captured by reference and gets no such
    // protection.
    auto requests = std::make_shared<net::RequestCounter>();
    net::countRequests(server, requests);
    // The handler runs on the server's IO thread, so slow work added to dispatcherMetrics would
    // hold that thread up.
    server.route(
        "/metrics",
        [&dispatcher, requests](const net::ServerRequest& request) {
            return net::metricsResponse(request, dispatcherMetrics(dispatcher, *requests));
        },
        net::kNoBody, net::RunOn::IoThread);
}

}  // namespace orvak::dispatcher
