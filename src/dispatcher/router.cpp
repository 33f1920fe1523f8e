#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "net/http_server.h"
#include "net/url.h"
#include "shell/unknown_slot.h"

namespace orvak::dispatcher {

namespace {

// Bodies of /wakeup and /broadcast are cut at this many bytes.
constexpr std::size_t kEventBodyLimit = 65536;
// Bodies of /slot/free and /slot/opened-pr ({"slot":…,"pr":…}) are cut at this many bytes.
constexpr std::size_t kSlotReportBodyLimit = 4096;

net::ServerResponse methodNotAllowed() {
    return net::ServerResponse::text(405, "method not allowed");
}

net::ServerResponse emptyOk() { return net::ServerResponse{}; }

// The answer to a request whose change could not be saved (and was undone): its sender delivers
// it again.
net::ServerResponse notStoredAnswer() {
    return net::ServerResponse::text(503, "state could not be saved");
}

// A body decoded as a record: one JSON object and nothing after it but white space. Anything else
// is a decoding failure.
Result<nlohmann::json> decodeRecord(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return value;
    if (!value->is_object()) return failText("not a JSON object");
    return value;
}

// The refusal of a slot report whose body is a JSON object with more after it (which once passed
// for the object alone); none for any other body.
std::optional<net::ServerResponse> trailingRefusal(std::string_view body) {
    auto first = json::parseFirst(body);
    if (!first || !first->is_object()) return std::nullopt;
    auto whole = json::parse(body);
    if (whole) return std::nullopt;
    return net::ServerResponse::text(400, "invalid JSON: " + whole.error().message());
}

// A broadcast says something: its `message` is a non-empty string.
bool hasMessage(std::string_view body) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return false;
    const nlohmann::json* message = json::findField(*value, "message");
    return message != nullptr && message->is_string() && !message->get<std::string>().empty();
}

// The slot a report (/slot/free, /slot/opened-pr) speaks for: its "slot" field, which chooses
// the key its signature must be made with.
std::optional<std::string> reportingSlot(const net::ServerRequest& request) {
    std::string name;
    auto decoded = decodeRecord(request.body).and_then([&](const nlohmann::json& record) {
        return json::readField(record, "slot", name);
    });
    if (!decoded || name.empty()) return std::nullopt;
    return name;
}

}  // namespace

void Dispatcher::router(net::HttpServer& server) {
    const net::BodyLimit eventLimit{kEventBodyLimit, net::BodyLimit::Over::Truncate};
    const net::BodyLimit slotReportLimit{kSlotReportBodyLimit, net::BodyLimit::Over::Truncate};
    // The routes that make the dispatcher act answer only signed requests (when it has a key):
    // the relay's deliveries and broadcasts with the dispatcher key, a slot's reports with that
    // slot's key.
    server.route("/wakeup",
                 guard.guard([this](const net::ServerRequest& r) { return handleWakeup(r); }),
                 eventLimit);
    server.route(
        "/slot/free",
        guard.guardBySlot(reportingSlot,
                          [this](const net::ServerRequest& r) { return handleSlotFree(r); }),
        slotReportLimit);
    server.route(
        "/slot/opened-pr",
        guard.guardBySlot(reportingSlot,
                          [this](const net::ServerRequest& r) { return handleSlotOpenedPr(r); }),
        slotReportLimit);
    // The listings and the health check answer from the published view at once.
    server.route(
        "/slots", [this](const net::ServerRequest& r) { return handleSlots(r); }, net::kNoBody,
        net::RunOn::IoThread);
    server.route(
        "/queue", [this](const net::ServerRequest& r) { return handleQueue(r); }, net::kNoBody,
        net::RunOn::IoThread);
    server.route("/broadcast",
                 guard.guard([this](const net::ServerRequest& r) { return handleBroadcast(r); }),
                 eventLimit);
    server.route(
        "/healthz", [](const net::ServerRequest&) { return emptyOk(); }, net::kNoBody,
        net::RunOn::IoThread);
}

net::ServerResponse Dispatcher::handleWakeup(const net::ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    // One JSON object: null, which would read as an empty event, is refused as any other value.
    auto decoded = json::parse(request.body).and_then([](const nlohmann::json& value) {
        if (!value.is_object()) return Result<WakeupEvent>(failText("not a JSON object"));
        return events::wakeupEventFromJson(value);
    });
    if (!decoded) return net::ServerResponse::text(400, "invalid JSON");
    // Cleaned before anything below logs, notes or acts on its text.
    const WakeupEvent event = withoutHiddenText(std::move(*decoded));
    // A forge event names an issue by its index, a positive number; any other would be
    // acknowledged on a path such as /issues/-1/comments, and one beyond 2^53 - 1 may be read as
    // another issue by whatever reads it back from JSON.
    if (!events::issueNumberInRange(event.Issue) ||
        ((event.Event == kEventIssueComment || event.Event == kEventPullRequestClosed) &&
         event.Issue == 0)) {
        return net::ServerResponse::text(400, "invalid issue number");
    }
    // Only the served repository's events are acted on (forge names compare without regard to
    // case, as the relay matches them). A forge request must name it; other events (a chat
    // request, one the dispatcher ignores) may name none.
    const bool forgeRequest =
        event.Event == kEventIssueComment || event.Event == kEventPullRequestClosed;
    if ((forgeRequest || !event.Repo.empty()) && !equalFoldAscii(event.Repo, repo)) {
        logf("dispatcher: refusing {} event for repo {}: this dispatcher serves {}",
             quote(event.Event), quote(event.Repo), repo);
        noteActivity(kActivityRefused, "", event, "event for another repository");
        return net::ServerResponse::text(403, "event for another repository");
    }

    // The forge's id of the webhook, as the relay passes it on: in the signed request target, or
    // (from a relay that does not put it there) in the header. A target with two ids is refused:
    // a registration URL carrying one of its own would make every webhook look new.
    if (net::queryCount(request.query, kDeliveryQueryKey) > 1) {
        return net::ServerResponse::text(400, "more than one delivery id");
    }
    const std::string deliveryId = net::queryValue(request.query, kDeliveryQueryKey)
                                       .value_or(request.header(kDeliveryHeader))
                                       .substr(0, kMaxDeliveryIdBytes);
    Handling handled = Handling::Done;
    if (event.Event == kEventIssueComment) {
        handled = handleIssueComment(event, deliveryId);
    } else if (event.Event == kEventMatrixMessage) {
        handled = handleMatrixMessage(event, deliveryId);
    } else if (event.Event == kEventPullRequestClosed) {
        handled = handlePullRequestClosed(event, deliveryId);
    } else if (event.Event == kEventActionRun) {
        logf("dispatcher: action_run event repo={} branch={} status={} (no action)", event.Repo,
             event.Branch, event.Status);
    } else {
        logf("dispatcher: ignoring event type {}", quote(event.Event));
    }
    if (handled == Handling::Interrupted) {
        logf("dispatcher: shutting down: {} event for issue={} repo={} left to be delivered again",
             event.Event, event.Issue, event.Repo);
        return net::ServerResponse::text(503, "shutting down");
    }
    if (handled == Handling::NotStored) return notStoredAnswer();
    return emptyOk();
}

net::ServerResponse Dispatcher::handleSlotFree(const net::ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    std::string name;
    if (auto refused = trailingRefusal(request.body)) return std::move(*refused);
    auto decoded = decodeRecord(request.body).and_then([&](const nlohmann::json& fields) {
        return json::readField(fields, "slot", name);
    });
    if (!decoded || name.empty()) return net::ServerResponse::text(400, "slot is required");

    SlotState before;
    SlotState after;
    {
        std::lock_guard lock(mu);
        auto it = slots.find(name);
        if (it == slots.end()) {
            std::vector<std::string> known;
            for (const auto& [slotName, state] : slots) known.push_back(slotName);
            return net::ServerResponse::json(404, shell::unknownSlotBody(name, known) + "\n");
        }
        SlotState& slot = it->second;
        before = slot;
        slot.Status = kStatusFree;
        slot.AssignedIssue = 0;
        slot.AssignedRepo.clear();
        slot.AssignedAt = Time{};
        slot.Request.reset();
        after = slot;
        publishLocked(SlotsChanged);
    }
    if (!save()) {
        undoSlotReport(name, before, after);
        return notStoredAnswer();
    }
    logf("dispatcher: slot {} marked free", name);
    noteActivity(kActivityFreed, name, WakeupEvent{}, "");
    startDrain();
    return emptyOk();
}

net::ServerResponse Dispatcher::handleSlotOpenedPr(const net::ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    std::string name;
    int64_t pr = 0;
    if (auto refused = trailingRefusal(request.body)) return std::move(*refused);
    auto decoded = decodeRecord(request.body).and_then([&](const nlohmann::json& fields) {
        return json::readField(fields, "slot", name).and_then([&] {
            return json::readField(fields, "pr", pr);
        });
    });
    if (!decoded || name.empty() || pr <= 0 || !events::issueNumberInRange(pr)) {
        return net::ServerResponse::text(400, "slot and pr are required");
    }

    SlotState before;
    SlotState after;
    {
        std::lock_guard lock(mu);
        auto it = slots.find(name);
        if (it == slots.end()) return net::ServerResponse::text(404, "unknown slot");
        before = it->second;
        it->second.OpenedPR = pr;
        after = it->second;
        publishLocked(SlotsChanged);
    }
    if (!save()) {
        undoSlotReport(name, before, after);
        return notStoredAnswer();
    }
    logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
    return emptyOk();
}

void Dispatcher::undoSlotReport(const std::string& name, const SlotState& before,
                                const SlotState& after) {
    {
        std::lock_guard lock(mu);
        SlotState& slot = slots.at(name);
        // A slot changed again meanwhile keeps its newer state.
        if (slot == after) {
            slot = before;
            publishLocked(SlotsChanged);
        }
    }
    save();
    ++notStored;
    logf("dispatcher: report of slot {} refused: the state file could not be saved", name);
}

// The listings are answered from the latest view, never waiting for a routing decision; the
// first reader after a change encodes the body, later ones reuse it. The answer shares the body
// with the view (which it keeps alive until written) instead of copying it.
net::ServerResponse Dispatcher::handleSlots(const net::ServerRequest& request) {
    if (request.method != "GET") return methodNotAllowed();
    auto latest = currentView();
    const std::string& body = latest->slotsBody();
    return net::ServerResponse::json(200, std::shared_ptr<const std::string>(latest, &body));
}

net::ServerResponse Dispatcher::handleQueue(const net::ServerRequest& request) {
    if (request.method != "GET") return methodNotAllowed();
    auto waiting = currentView()->queue();
    const std::string& body = waiting->listingBody();
    return net::ServerResponse::json(200, std::shared_ptr<const std::string>(waiting, &body));
}

net::ServerResponse Dispatcher::handleBroadcast(const net::ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    auto message = broadcastMessage(request.body);
    if (!message) return net::ServerResponse::text(400, "invalid JSON");
    if (!hasMessage(request.body)) {
        return net::ServerResponse::text(400, "message must be a non-empty string");
    }

    // The slots' configuration never changes: the latest view has it without waiting for `mu`.
    const std::shared_ptr<const SlotTable> targets = currentView()->slots();
    int sent = 0;
    int failed = 0;
    for (const SlotEntryPtr& target : *targets) {
        const SlotConfig& slot = target->state().Config;
        if (auto posted = postToSlot(slot, *message); !posted) {
            logf("dispatcher: broadcast to slot {} failed: {}", slot.Name,
                 posted.error().message());
            ++failed;
        } else {
            ++sent;
        }
    }
    logf("dispatcher: broadcast sent={} failed={}", sent, failed);
    nlohmann::json result = nlohmann::json::object();
    result["failed"] = failed;
    result["sent"] = sent;
    return net::ServerResponse::json(200, json::write(result) + "\n");
}

}  // namespace orvak::dispatcher
