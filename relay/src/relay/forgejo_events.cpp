#include "relay/forgejo_events.h"

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::relay {
namespace {

// The value at a path of object keys, or nullptr when any step is missing.
const nlohmann::json* at(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
    const nlohmann::json* node = &root;
    for (const auto key : path) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(std::string(key));
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

std::string dotted(std::initializer_list<std::string_view> path) {
    std::string text;
    for (const auto key : path) {
        if (!text.empty()) text += '.';
        text += key;
    }
    return text;
}

// The string at `path`; "" when missing or null.
Result<std::string> optionalString(const nlohmann::json& root,
                                   std::initializer_list<std::string_view> path) {
    const nlohmann::json* value = at(root, path);
    if (value == nullptr || value->is_null()) return std::string();
    if (!value->is_string()) return fail("{} is not a string", dotted(path));
    return value->get<std::string>();
}

Result<std::string> requiredString(const nlohmann::json& root,
                                   std::initializer_list<std::string_view> path) {
    auto value = optionalString(root, path);
    if (value && value->empty()) return fail("{} is missing", dotted(path));
    return value;
}

Result<int64_t> requiredNumber(const nlohmann::json& root,
                               std::initializer_list<std::string_view> path) {
    const nlohmann::json* value = at(root, path);
    if (value == nullptr || value->is_null()) return fail("{} is missing", dotted(path));
    if (!value->is_number_integer()) return fail("{} is not an integer", dotted(path));
    if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX)) {
        return fail("{} is out of range", dotted(path));
    }
    return value->get<int64_t>();
}

Result<std::optional<events::WakeupEvent>> issueComment(const nlohmann::json& body) {
    auto action = optionalString(body, {"action"});
    if (!action) return fail(action.error());
    if (*action != "created") return std::optional<events::WakeupEvent>();
    events::WakeupEvent event;
    event.Event = events::kEventIssueComment;
    auto repo = requiredString(body, {"repository", "full_name"});
    auto issue = requiredNumber(body, {"issue", "number"});
    auto title = optionalString(body, {"issue", "title"});
    auto commenter = optionalString(body, {"comment", "user", "login"});
    auto sender = optionalString(body, {"sender", "login"});
    auto comment = optionalString(body, {"comment", "body"});
    for (const auto* read : {&repo, &title, &commenter, &sender, &comment}) {
        if (!*read) return fail(read->error());
    }
    if (!issue) return fail(issue.error());
    event.Repo = *repo;
    event.Issue = *issue;
    event.Title = *title;
    event.User = commenter->empty() ? *sender : *commenter;
    event.Comment = *comment;
    return event;
}

Result<std::optional<events::WakeupEvent>> pullRequest(const nlohmann::json& body) {
    auto action = optionalString(body, {"action"});
    if (!action) return fail(action.error());
    if (*action != "closed") return std::optional<events::WakeupEvent>();
    events::WakeupEvent event;
    event.Event = events::kEventPullRequestClosed;
    auto repo = requiredString(body, {"repository", "full_name"});
    auto number = requiredNumber(body, {"number"});
    if (!number) number = requiredNumber(body, {"pull_request", "number"});
    auto title = optionalString(body, {"pull_request", "title"});
    auto sender = optionalString(body, {"sender", "login"});
    for (const auto* read : {&repo, &title, &sender}) {
        if (!*read) return fail(read->error());
    }
    if (!number) return fail(number.error());
    const nlohmann::json* merged = at(body, {"pull_request", "merged"});
    if (merged != nullptr && !merged->is_null() && !merged->is_boolean()) {
        return fail("pull_request.merged is not a boolean");
    }
    event.Repo = *repo;
    event.Issue = *number;
    event.Title = *title;
    event.User = *sender;
    event.Status =
        merged != nullptr && merged->is_boolean() && merged->get<bool>() ? "merged" : "closed";
    return event;
}

// The head branch of the pull request in a run's triggering payload (a JSON text), or "".
std::string pullRequestHead(const nlohmann::json& run) {
    const nlohmann::json* payload = at(run, {"event_payload"});
    if (payload == nullptr || !payload->is_string()) return {};
    auto parsed = orvak::json::parse(payload->get<std::string>());
    if (!parsed) return {};
    auto head = optionalString(*parsed, {"pull_request", "head", "ref"});
    return head ? *head : std::string();
}

Result<std::optional<events::WakeupEvent>> actionRun(const nlohmann::json& body) {
    const nlohmann::json* run = at(body, {"run"});
    if (run == nullptr || !run->is_object()) return fail("run is missing");
    events::WakeupEvent event;
    event.Event = events::kEventActionRun;
    auto repo = requiredString(*run, {"repository", "full_name"});
    auto status = requiredString(*run, {"status"});
    auto ref = optionalString(*run, {"prettyref"});
    auto trigger = optionalString(*run, {"trigger_event"});
    auto title = optionalString(*run, {"title"});
    auto user = optionalString(*run, {"trigger_user", "login"});
    for (const auto* read : {&repo, &status, &ref, &trigger, &title, &user}) {
        if (!*read) return fail(read->error().wrap("run.{}"));
    }
    event.Repo = *repo;
    event.Title = *title;
    event.User = *user;
    event.Status = *status;
    event.Branch = *ref;
    if (hasPrefix(*trigger, "pull_request")) {
        if (auto head = pullRequestHead(*run); !head.empty()) event.Branch = head;
    }
    return event;
}

}  // namespace

bool convertsForgejoEvent(std::string_view eventType) {
    return eventType == "issue_comment" || eventType == "pull_request" ||
           eventType == "action_run_success" || eventType == "action_run_failure";
}

Result<std::optional<events::WakeupEvent>> convertForgejoEvent(std::string_view eventType,
                                                               std::string_view body) {
    if (!convertsForgejoEvent(eventType)) return std::optional<events::WakeupEvent>();
    const bool comment = eventType == "issue_comment";
    const bool pull = eventType == "pull_request";
    auto parsed = orvak::json::parse(body);
    if (!parsed) return fail(parsed.error().wrap("invalid JSON: {}"));
    if (!parsed->is_object()) return fail("payload is not a JSON object");
    Result<std::optional<events::WakeupEvent>> event = comment ? issueComment(*parsed)
                                                       : pull  ? pullRequest(*parsed)
                                                               : actionRun(*parsed);
    if (!event) return fail(event.error().wrap("{1} payload: {0}", eventType));
    return event;
}

}  // namespace orvak::relay
