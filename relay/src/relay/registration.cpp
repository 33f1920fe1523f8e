#include "relay/registration.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orvak::relay {
namespace {

bool hasControlOrSpace(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool validRepo(std::string_view repo) {
    if (hasControlOrSpace(repo)) return false;
    const auto slash = repo.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size() &&
           repo.find('/', slash + 1) == std::string_view::npos;
}

bool validUrl(std::string_view url) {
    std::string_view rest;
    if (hasPrefix(url, "http://")) {
        rest = url.substr(7);
    } else if (hasPrefix(url, "https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    return !rest.empty() && rest.front() != '/' && rest.front() != ':' && !hasControlOrSpace(url);
}

}  // namespace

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
    for (auto read : {json::readField(object, "repo", registration.Repo),
                      json::readField(object, "issue", registration.Issue),
                      json::readField(object, "branch", registration.Branch),
                      json::readField(object, "url", registration.URL)}) {
        if (!read) return fail(read.error());
    }
    return registration;
}

Result<AgentRegistration> parseRegistration(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return fail(parsed.error().wrap("invalid registration: {}"));
    auto registration = registrationFromJson(*parsed);
    if (!registration) return fail(registration.error().wrap("invalid registration: {}"));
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
    if (!validUrl(registration->URL)) {
        return fail("invalid registration: url must be an http or https URL, got {}",
                    quote(registration->URL));
    }
    return registration;
}

nlohmann::ordered_json registrationJson(const AgentRegistration& registration) {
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
