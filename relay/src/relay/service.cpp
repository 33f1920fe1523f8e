/*
 * Answers the relay's HTTP routes: it takes registrations from listeners, turns the forge's
 * webhooks into events and queues those for the matching listeners. A webhook passes the signature
 * check, the conversion, the duplicate checks and the registry's lookup of targets before the
 * fanout stores its deliveries; only then is it answered with 202. Registrations pass the token,
 * the signature and the target rules before they reach the registry. The fanout calls back into
 * this object for the signing key of each attempt, so registry, keys and store have to stay alive
 * as long as it works.
 */
#include "relay/service.h"

#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/forgejo_events.h"
#include "relay/registration.h"
#include "relay/signature.h"

namespace orvak::relay {
namespace {

// Delivery ids are random UUIDs; longer ones are cut before they are remembered.
constexpr std::size_t kMaxDeliveryIdBytes = 128;
// Used both for the ids read back at start and for the list in memory, so what is restored fits
// the list.
constexpr std::size_t kRememberedDeliveries = 100000;

net::ServerResponse methodNotAllowed(std::string allow) {
    auto response = net::ServerResponse::text(405, "method not allowed");
    response.headers.emplace_back("Allow", std::move(allow));
    return response;
}

// Deliveries of one lane reach a target in order: one issue or pull request, else one branch.
std::string laneFor(const events::WakeupEvent& event) {
    // Registrations match repositories without regard to letter case, so the lane ignores it too,
    // or "Org/App" and "org/app" would be ordered separately. Issue 7 gives "org/app#7", a branch
    // without an issue "org/app@main". An event with both goes by its issue and is not ordered
    // against events that have only the branch.
    const std::string repo = toLowerAscii(event.Repo);
    if (event.Issue != 0) return fmt::format("{}#{}", repo, event.Issue);
    if (!event.Branch.empty()) return repo + "@" + event.Branch;
    return repo;
}

// The keys of the ignored webhooks' reasons in /stats and /metrics, in Service::Ignored's order.
constexpr const char* kIgnoredReasonKeys[] = {"no_event_header", "unknown_event", "other_action",
                                              "no_listener"};

std::string eventSummary(const events::WakeupEvent& event) {
    std::string text = event.Event + " " + event.Repo;
    if (event.Issue != 0) text += fmt::format("#{}", event.Issue);
    if (!event.Branch.empty()) text += " branch=" + event.Branch;
    if (!event.Status.empty()) text += " status=" + event.Status;
    return text;
}

}  // namespace

// The steps depend on each other: the registry loads from the opened store, and pending deliveries
// and ids are read while `options` still holds its clock and window, before it is moved into the
// service. The registry keeps a reference to the store, which stays valid because moving the
// unique_ptr does not move the Store itself. A failure at any step returns before a service
// exists.
Result<std::unique_ptr<Service>> Service::open(ServiceOptions options) {
    // Replaces whatever clock the registry options carried, so that expiry and the delivery
    // windows run on the same time.
    options.registry.clock = options.clock;
    auto store = Store::open(StoreOptions{storePathFor(options.stateFile), options.stateFile,
                                          std::move(options.beforeStoreCommit)});
    if (!store) return fail(store.error());
    auto registry = Registry::open(options.registry, **store);
    if (!registry) return fail(registry.error());
    auto pending = (*store)->deliveries();
    if (!pending) return fail(pending.error().wrap("reading pending deliveries: {}"));
    auto seen =
        (*store)->deliveryIds(options.clock() - options.deliveryIdWindow, kRememberedDeliveries);
    if (!seen) return fail(seen.error().wrap("reading delivery ids: {}"));
    auto service =
        std::make_unique<Service>(std::move(options), std::move(*store), std::move(*registry));
    // Ids go in before pending work is resumed, with the time they were first seen, so a restart
    // does not lengthen their window. Resuming comes last, when the service that keyFor points to
    // is fully built.
    for (const auto& [at, id] : *seen) service->deliveries_.remember(id, at);
    if (!pending->empty()) {
        logf("relay: resuming {} pending deliveries", pending->size());
        service->fanout_.resume(std::move(*pending));
    }
    return service;
}

// Registrations are verified only when that is asked for and keys are present; with
// verifyRegistrations set but no keys the flag becomes false. The fanout is built from *store_, so
// store_ must be declared before fanout_ in the class: members are initialised in the order of
// declaration, whatever the order written here. The clock is handed to several members and
// therefore must not be moved out of the options.
Service::Service(ServiceOptions options, std::unique_ptr<Store> store,
                 std::unique_ptr<Registry> registry)
    : secret_(std::move(options.secret)),
      registerToken_(std::move(options.registerToken)),
      verifyRegistrations_(options.verifyRegistrations && options.keys.has_value()),
      targets_(std::move(options.targets)),
      ownerKeys_(std::move(options.keys)),
      store_(std::move(store)),
      registry_(std::move(registry)),
      deliveries_(options.deliveryIdWindow, kRememberedDeliveries, options.clock),
      logLimiter_(std::chrono::seconds(60), options.clock),
      fanout_(withOwnerKeys(std::move(options.fanout)), *store_, options.clock) {}

FanoutOptions Service::withOwnerKeys(FanoutOptions options) {
    // A delivery is signed with the key of its target's owner, looked up at each attempt: the
    // registration may have been claimed or moved since the webhook came.
    options.keyFor = [this](const std::string& target) -> Result<std::optional<trust::WakeupKey>> {
        // An empty key is a success here and means that signing is off. A target without an owner
        // is an error instead, so the fanout can tell "no key needed" from "no key known".
        if (!ownerKeys_.signing()) return std::optional<trust::WakeupKey>();
        const auto owner = registry_->ownerOf(target);
        if (!owner) {
            return fail("no signed registration of {} says whose key to sign with", target);
        }
        return ownerKeys_.keyOf(*owner);
    };
    return options;
}

// The handlers keep `this`, so the service has to outlive the server's use of these routes.
// /healthz touches no state of the service and does not block, which lets it run on the I/O thread
// and answer without waiting for a pool thread. A new handler that takes a lock or uses the store
// belongs on the pool, the default.
void Service::installRoutes(net::HttpServer& server) {
    struct Route {
        const char* path;
        net::Handler handler;
        std::optional<net::BodyLimit> limit;
        net::RunOn runOn = net::RunOn::Pool;
    };
    const Route routes[] = {
        {"/register", [this](const auto& request) { return handleRegister(request); },
         net::BodyLimit{kMaxRegistrationBytes, net::BodyLimit::Over::Reject}},
        {"/forgejo", [this](const auto& request) { return handleForgejo(request); },
         net::BodyLimit{kMaxWebhookBytes, net::BodyLimit::Over::Reject}},
        {"/healthz",
         [](const net::ServerRequest& request) {
             if (request.method != "GET" && request.method != "HEAD")
                 return methodNotAllowed("GET, HEAD");
             return net::ServerResponse::text(200, "ok");
         },
         net::kNoBody, net::RunOn::IoThread},
        {"/stats", [this](const auto& request) { return handleStats(request); }, net::kNoBody},
    };
    for (const auto& route : routes)
        server.route(route.path, route.handler, route.limit, route.runOn);
}

bool Service::authorized(const net::ServerRequest& request) const {
    // Without a configured token this check is off and each request passes.
    if (registerToken_.empty()) return true;
    constexpr std::string_view scheme = "Bearer ";
    const std::string header = request.header("Authorization");
    // The length test refuses a header that ends right after the scheme, so an empty token is
    // never compared. HTTP scheme names ignore letter case, the token does not: "bearer abc" is
    // split after seven characters, the first part matches "Bearer " and "abc" is compared.
    if (header.size() <= scheme.size() ||
        !equalFoldAscii(std::string_view(header).substr(0, scheme.size()), scheme)) {
        return false;
    }
    return secretsEqual(std::string_view(header).substr(scheme.size()), registerToken_);
}

// Counts and logs a refusal and hands `answer` back unchanged, so a caller can return it in one
// statement. Wrong tokens have a counter of their own, and bodies that do not parse are not
// counted here. All refusals share one limiter key, whatever their reason.
net::ServerResponse Service::refuseRegistration(const net::ServerRequest& request,
                                                const std::string& why,
                                                net::ServerResponse answer) {
    ++counters_.refusedRegistrations;
    logLimiter_.log("registration", fmt::format("relay: refused {} /register from {}: {}",
                                                request.method, request.remoteAddress, why));
    return answer;
}

net::ServerResponse Service::handleRegister(const net::ServerRequest& request) {
    const bool add = request.method == "POST";
    if (!add && request.method != "DELETE") return methodNotAllowed("POST, DELETE");
    if (!authorized(request)) {
        ++counters_.unauthorizedRegistrations;
        logf("relay: refused {} /register from {}: missing or wrong token", request.method,
             request.remoteAddress);
        auto response = net::ServerResponse::text(401, "unauthorized");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    // Has to come before the signature check, because the body names the slot whose key verify
    // needs. Nothing is changed on the strength of the parsed body until that check is done.
    auto parsed = parseRegistration(request.body);
    if (!parsed) return net::ServerResponse::text(400, parsed.error().message());
    const AgentRegistration& registration = parsed->registration;
    const RegistrationOwner& owner = parsed->owner;
    // Signed with the key of the slot it names (the dispatcher key when it names none): only
    // that slot can point its deliveries somewhere, move or remove them.
    if (verifyRegistrations_) {
        if (const auto verdict = ownerKeys_.verify(owner, request);
            verdict != trust::Verdict::Accepted) {
            return refuseRegistration(
                request,
                fmt::format("{} for {} ({})", trust::verdictName(verdict), owner.describe(),
                            describe(registration)),
                net::ServerResponse::json(
                    401, fmt::format("{{\"error\":\"{}\"}}\n", trust::verdictName(verdict))));
        }
    }
    if (add) {
        // Only adding asks the target rules. A DELETE skips them, so a registration can still be
        // removed after its host stopped being allowed.
        if (const std::string why = targets_.refusal(urlHost(registration.URL)); !why.empty()) {
            return refuseRegistration(
                request, fmt::format("{} is {}", registration.URL, why),
                net::ServerResponse::text(
                    400, fmt::format("invalid registration: url must not be {} (the relay's "
                                     "--allow-target can allow it), got {}",
                                     why, quote(registration.URL))));
        }
        auto added = registry_->add(registration, owner);
        if (!added) {
            // The details of a store error go to the log only; the client gets a fixed text.
            logf("relay: register {}: {}", describe(registration), added.error().message());
            return net::ServerResponse::text(500, "registration could not be saved");
        }
        if (*added == Registry::Added::OtherOwner) {
            return refuseRegistration(
                request, fmt::format("{} is registered by someone else", registration.URL),
                net::ServerResponse::text(403, "url is registered by another slot"));
        }
        if (*added == Registry::Added::Full) {
            logf("relay: register {}: too many registrations", describe(registration));
            return net::ServerResponse::text(503, "too many registrations");
        }
        const bool isNew = *added == Registry::Added::New;
        logf("relay: {} {} for {}", isNew ? "registered" : "refreshed", describe(registration),
             owner.describe());
        // A listener registering again is back: what waits for a retry goes out now.
        if (const auto flushed = fanout_.flush(registration.URL); flushed > 0) {
            logf("relay: {} waiting deliveries to {} sent again", flushed, registration.URL);
        }
        return net::ServerResponse::text(200, isNew ? "registered" : "refreshed");
    }
    auto removed = registry_->remove(registration, owner);
    if (!removed) {
        logf("relay: deregister {}: {}", describe(registration), removed.error().message());
        return net::ServerResponse::text(500, "deregistration could not be saved");
    }
    if (*removed == Registry::Removed::OtherOwner) {
        return refuseRegistration(
            request, fmt::format("{} is registered by someone else", describe(registration)),
            net::ServerResponse::text(403, "registered by another slot"));
    }
    // Answered with 200, so a listener can repeat a DELETE whose answer it lost.
    if (*removed == Registry::Removed::NotThere) {
        return net::ServerResponse::text(200, "not registered");
    }
    logf("relay: deregistered {} of {}", describe(registration), owner.describe());
    return net::ServerResponse::text(200, "deregistered");
}

// `reason` serves twice, as the key of the log limiter and to choose the counter. A reason not
// named below counts as malformed, so a new one needs its own branch. The counters must all have
// the same type: only then does the conditional yield the counter itself, which the reference
// needs, and not a temporary value.
net::ServerResponse Service::refuse(const net::ServerRequest& request, std::string_view reason,
                                    int status, std::string_view message) {
    logLimiter_.log(
        reason, fmt::format("relay: refused webhook from {}: {}", request.remoteAddress, message));
    auto& counter = reason == "missing_signature" ? counters_.refusedMissingSignature
                    : reason == "bad_signature"   ? counters_.refusedBadSignature
                    : reason == "content_type"    ? counters_.refusedContentType
                                                  : counters_.refusedMalformed;
    ++counter;
    return net::ServerResponse::text(status, message);
}

// The reason picks both the counter and its key in /stats by position, so kIgnoredReasonKeys has
// to follow the order of the enum. The assertion catches a missing or extra key, but not two that
// are swapped. The answer is 200, because a webhook nobody wants is no failure for the forge to
// record.
net::ServerResponse Service::ignore(const net::ServerRequest& request, Ignored reason,
                                    const std::string& why) {
    static_assert(std::size(kIgnoredReasonKeys) == kIgnoredReasons);
    const auto index = static_cast<std::size_t>(reason);
    ++counters_.ignored[index];
    logLimiter_.log(kIgnoredReasonKeys[index],
                    fmt::format("relay: ignored webhook from {}: {}", request.remoteAddress, why));
    return net::ServerResponse::text(200, "ignored: " + why);
}

net::ServerResponse Service::handleForgejo(const net::ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed("POST");
    // Counted before any check, so received includes the webhooks that are refused, ignored or
    // duplicates.
    ++counters_.received;
    if (!secret_.empty()) {
        const std::string signature = request.header("X-Forgejo-Signature");
        if (signature.empty())
            return refuse(request, "missing_signature", 401, "missing signature");
        // Computed over the body exactly as received and before anything parses it; a body that
        // was parsed and written again could differ in its bytes and no longer match.
        if (!signatureMatches(secret_, request.body, signature)) {
            return refuse(request, "bad_signature", 401, "invalid signature");
        }
    }
    // A webhook of the "form" content type carries its JSON as payload=...; only JSON is read.
    if (hasPrefix(toLowerAscii(request.header("Content-Type")),
                  "application/x-www-form-urlencoded") &&
        hasPrefix(request.body, "payload=")) {
        return refuse(request, "content_type", 415,
                      "webhook content type must be application/json");
    }
    const std::string eventType = request.header("X-Forgejo-Event");
    // Cut once, here, so that the duplicate check, the fanout and forget() below all work with the
    // same id.
    const std::string delivery =
        request.header("X-Forgejo-Delivery").substr(0, kMaxDeliveryIdBytes);
    // Converted before the id is looked up, so a malformed webhook does not use up its delivery
    // id.
    auto converted = convertForgejoEvent(eventType, request.body);
    if (!converted) return refuse(request, "malformed", 400, converted.error().message());
    // Asking also records the id, which is why a later failure has to call forget(). Webhooks
    // without an id skip this and rely on the body digest given to the fanout.
    if (!delivery.empty() && !deliveries_.firstSighting(delivery)) {
        ++counters_.duplicates;
        logf("relay: duplicate delivery {} ignored", quote(delivery));
        return net::ServerResponse::text(200, "duplicate delivery");
    }
    // The body was readable but gave no event. The order of the tests narrows the reason: no event
    // name, then a name that is not converted, and what remains is a known event with an action
    // that is not delivered.
    if (!*converted) {
        if (eventType.empty())
            return ignore(request, Ignored::NoEventHeader, "no X-Forgejo-Event header");
        if (!convertsForgejoEvent(eventType)) {
            return ignore(request, Ignored::UnknownEvent,
                          fmt::format("event {} is not one the relay delivers", quote(eventType)));
        }
        return ignore(request, Ignored::OtherAction,
                      fmt::format("{} with an action the relay does not deliver", eventType));
    }
    const events::WakeupEvent& event = **converted;
    auto targets = registry_->targetsFor(event);
    if (targets.empty()) {
        return ignore(request, Ignored::NoListener,
                      "no listener is registered for " + eventSummary(event));
    }
    // The forge does not retry: the deliveries are stored before the 202, or the webhook is
    // refused so that the forge records it as failed (and it can be redelivered from there).
    // A webhook is remembered by its signed body: the forge's delivery header is not signed, so
    // a captured webhook sent again with another one (or none) is the same webhook.
    auto accepted = fanout_.accept(delivery, laneFor(event), std::move(targets),
                                   events::writeWakeupEvent(event), bodyDigest(request.body));
    // Catches what the id check above lets through: the same body under another id or none. It is
    // tested before the failures, since a duplicate is already stored and needs no second attempt
    // from the forge.
    if (accepted && accepted->duplicate) {
        ++counters_.duplicates;
        logLimiter_.log("duplicate", fmt::format("relay: webhook from {} (delivery {}) was "
                                                 "accepted before; ignored",
                                                 request.remoteAddress, quote(delivery)));
        return net::ServerResponse::text(200, "duplicate");
    }
    if (!accepted || !accepted->fullTarget.empty()) {
        // Without this, a redelivery under the same id would be answered as a duplicate and the
        // event would be lost, although nothing was stored.
        if (!delivery.empty()) deliveries_.forget(delivery);
        if (!accepted) {
            ++counters_.storeErrors;
            logf("relay: webhook {} refused: storing it failed: {}", quote(delivery),
                 accepted.error().message());
            return net::ServerResponse::text(503, "webhook could not be stored");
        }
        // No counter is raised here: /stats takes store_full from the fanout's own count of
        // refusals.
        logf("relay: webhook {} refused: pending deliveries to {} are at their bound",
             quote(delivery), accepted->fullTarget);
        return net::ServerResponse::text(503, "too many pending deliveries");
    }
    ++counters_.accepted;
    logf("relay: {} (delivery {}): {} target(s)", eventSummary(event), quote(delivery),
         accepted->queued);
    return net::ServerResponse::text(202, "accepted");
}

net::ServerResponse Service::handleStats(const net::ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return methodNotAllowed("GET, HEAD");
    return net::ServerResponse::json(200, json::write(stats()) + "\n");
}

// The counters are read one after another while requests go on, so the figures are no snapshot of
// a single moment: received may lag behind the sum of the outcomes or run ahead of it. Asking the
// registry for its size also expires old registrations, so a request for statistics can write to
// the store.
nlohmann::json Service::stats() const {
    const FanoutCounters delivery = fanout_.counters();
    nlohmann::json doc;
    doc["received"] = counters_.received.load();
    doc["accepted"] = counters_.accepted.load();
    uint64_t ignored = 0;
    nlohmann::json ignoredByReason = nlohmann::json::object();
    for (std::size_t i = 0; i < kIgnoredReasons; ++i) {
        // Loaded once and used for both figures, so that the total always equals the sum of the
        // reasons shown beside it.
        const uint64_t count = counters_.ignored[i].load();
        ignored += count;
        ignoredByReason[kIgnoredReasonKeys[i]] = count;
    }
    doc["ignored"] = ignored;
    doc["ignored_by_reason"] = std::move(ignoredByReason);
    doc["duplicates"] = counters_.duplicates.load();
    // A list made up of pairs that each start with a string becomes a JSON object. An entry
    // without a name would turn the whole value into an array.
    doc["refused"] = {{"missing_signature", counters_.refusedMissingSignature.load()},
                      {"bad_signature", counters_.refusedBadSignature.load()},
                      {"malformed", counters_.refusedMalformed.load()},
                      {"content_type", counters_.refusedContentType.load()},
                      {"store_full", delivery.refused},
                      {"store_error", counters_.storeErrors.load()}};
    doc["unauthorized_registrations"] = counters_.unauthorizedRegistrations.load();
    doc["refused_registrations"] = counters_.refusedRegistrations.load();
    doc["delivered"] = delivery.delivered;
    doc["retried"] = delivery.retried;
    doc["failed"] = delivery.failed;
    doc["resumed"] = delivery.resumed;
    doc["pending"] = fanout_.pending();
    doc["registrations"] = registry_->size();
    return doc;
}

}  // namespace orvak::relay
