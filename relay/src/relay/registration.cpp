/*
 * Turns the body of a registration request into a checked AgentRegistration and its owner, and
 * decides which events a registration matches. parseRegistration reads the fields through
 * registrationFromJson, then applies the repo, issue, branch and URL rules and stops at the first
 * one broken. registrationFromJson applies none of these rules, so its result is only as good as
 * the record it was given. The remaining functions write a registration out again as JSON or log
 * text and take the host out of its URL.
 */
#include "relay/registration.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orvak::relay {
namespace {

// The cast matters where char is signed: without it the bytes of a UTF-8 letter, 0x80 and up,
// would be negative, compare below 0x20 and be refused.
bool hasControlOrSpace(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Exactly one slash with text on both sides: "a/b" passes, while "/b", "a/", "a/b/c" and an empty
// text fail.
bool validRepo(std::string_view repo) {
    if (hasControlOrSpace(repo)) return false;
    const auto slash = repo.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size() &&
           repo.find('/', slash + 1) == std::string_view::npos;
}

// What is wrong with a listener's URL, or empty when nothing is: events go only to an http or
// https URL with a host and port of its own, no user info (a password would travel with every
// event and be shown in logs) and no fragment.
std::string urlProblem(std::string_view url) {
    std::string_view rest;
    if (hasPrefix(url, "http://")) {
        rest = url.substr(7);
    } else if (hasPrefix(url, "https://")) {
        rest = url.substr(8);
    } else {
        return "must be an http or https URL";
    }
    if (hasControlOrSpace(url)) return "must not contain spaces or control characters";
    if (url.find('#') != std::string_view::npos) return "must not have a fragment";
    // The relay adds the forge's delivery id as the query; one of the listener's own would let a
    // registration add a second "delivery" value, or change what the listener is asked.
    if (url.find('?') != std::string_view::npos) return "must not have a query";
    // The user info and host checks look at the authority alone, so an '@' or ':' later in the
    // path is allowed.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.find('@') != std::string_view::npos) return "must not carry user info";
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address has colons of its own, so the port is looked for after the ']':
    // "[::1]:8080" gives host "[::1]" and port "8080". Anything but a colon after the bracket is
    // refused.
    if (hasPrefix(authority, "[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "must have a host";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "must have a host";
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return "must have a host";
    // The authority is longer than the host only when a colon followed it, so "host:" is refused
    // for its empty port while "host" needs none. Digits and length are tested before std::stoi,
    // which would throw on other text or on a number too large for an int; five digits reach 99999
    // at most, and the range test then refuses 65536.
    if (authority.size() > host.size()) {
        const bool digits = !port.empty() && port.size() <= 5 &&
                            port.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
            return "must have a port from 1 to 65535";
        }
    }
    return "";
}

}  // namespace

// Issue and branch are alternatives when both are set: with issue 7 and branch "main", an event of
// issue 7 matches, and so does an action run on "main". The test for 0 keeps a branch registration
// from matching every event that has no issue. Branch names are compared with letter case.
bool AgentRegistration::matches(const events::WakeupEvent& event) const {
    if (!equalFoldAscii(Repo, event.Repo)) return false;
    if (wildcard()) return true;
    if (Issue != 0 && event.Issue == Issue) return true;
    return !Branch.empty() && event.Event == events::kEventActionRun && event.Branch == Branch;
}

Result<AgentRegistration> registrationFromJson(const nlohmann::json& object) {
    if (!object.is_object()) {
        return fail("registration must be a JSON object");
    }
    AgentRegistration registration;
    // All four reads run before the loop looks at the first result, so when several fields are bad
    // the error is that of the first in this order.
    for (auto read : {json::readField(object, "repo", registration.Repo),
                      json::readField(object, "issue", registration.Issue),
                      json::readField(object, "branch", registration.Branch),
                      json::readField(object, "url", registration.URL)}) {
        if (!read) return fail(read.error());
    }
    return registration;
}

std::string RegistrationOwner::describe() const {
    return slot.empty() ? std::string("the dispatcher") : "slot " + slot;
}

std::string urlHost(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (hasPrefix(authority, "[")) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? "" : std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

Result<RegistrationRequest> parseRegistration(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return fail(parsed.error().wrap("invalid registration: {}"));
    RegistrationRequest request;
    auto registration = registrationFromJson(*parsed);
    if (!registration) return fail(registration.error().wrap("invalid registration: {}"));
    // The slot goes to the owner, not the registration, so it plays no part when two registrations
    // are compared.
    if (auto slot = json::readField(*parsed, "slot", request.owner.slot); !slot) {
        return fail(slot.error().wrap("invalid registration: {}"));
    }
    if (hasControlOrSpace(request.owner.slot) || request.owner.slot.size() > kMaxSlotNameBytes) {
        return fail(
            "invalid registration: slot must be a name of at most {} characters without spaces "
            "or control characters",
            kMaxSlotNameBytes);
    }
    if (!validRepo(registration->Repo)) {
        return fail("invalid registration: repo must be owner/name, got {}",
                    quote(registration->Repo));
    }
    if (registration->Issue < 0) {
        return fail("invalid registration: issue must not be negative");
    }
    if (hasControlOrSpace(registration->Branch)) {
        return fail("invalid registration: branch must not contain spaces or control characters");
    }
    // The problem text continues the sentence "invalid registration: url ...", so each text
    // urlProblem returns has to start with a verb.
    if (const std::string problem = urlProblem(registration->URL); !problem.empty()) {
        return fail("invalid registration: url {}, got {}", problem, quote(registration->URL));
    }
    request.registration = std::move(*registration);
    return request;
}

nlohmann::ordered_json registrationJson(const AgentRegistration& registration) {
    // An ordered document keeps the fields as they are assigned here; a plain nlohmann::json would
    // sort them by name.
    nlohmann::ordered_json doc;
    doc["repo"] = registration.Repo;
    if (registration.Issue != 0) doc["issue"] = registration.Issue;
    if (!registration.Branch.empty()) doc["branch"] = registration.Branch;
    doc["url"] = registration.URL;
    return doc;
}

std::string describe(const AgentRegistration& registration) {
    std::string text = "repo=" + registration.Repo;
    if (registration.Issue != 0) text += fmt::format(" issue={}", registration.Issue);
    if (!registration.Branch.empty()) text += " branch=" + registration.Branch;
    text += " url=" + registration.URL;
    return text;
}

}  // namespace orvak::relay
