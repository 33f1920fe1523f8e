/*
 * Turns a Forgejo webhook body into a wakeup event, or into no event when its kind or action is of
 * no interest. convertForgejoEvent checks the event type, parses the body once with the paths that
 * type needs, and hands the result to issueComment, pullRequest or actionRun. Those pull fields
 * out through the optional and required helpers, which name the faulty field by its dotted path in
 * their errors. An empty optional means "nothing to deliver", while a failed Result means the
 * payload could not be used, so callers must tell the two apart.
 */
#include "relay/forgejo_events.h"

#include <initializer_list>
#include <string>

#include "base/text.h"
#include "relay/payload_fields.h"

namespace orvak::relay {
namespace {

using Kind = PayloadValue::Kind;

// Joins the keys for error texts: {"issue", "number"} becomes "issue.number".
std::string dotted(PayloadPath path) {
    std::string text;
    for (const auto key : path) {
        if (!text.empty()) text += '.';
        text += key;
    }
    return text;
}

// The string at `path`; "" when missing or null.
Result<std::string> optionalString(const PayloadFields& body, PayloadPath path) {
    // A wrong type is an error even for an optional field; only a missing or null value turns into
    // "".
    const PayloadValue* value = body.at(path);
    if (value == nullptr || value->kind == Kind::Null) return std::string();
    if (value->kind != Kind::String) return fail("{} is not a string", dotted(path));
    return value->text;
}

// Builds on optionalString, so a missing, null or empty string is reported as missing alike, while
// a type error passes through with its own text.
Result<std::string> requiredString(const PayloadFields& body, PayloadPath path) {
    auto value = optionalString(body, path);
    if (value && value->empty()) return fail("{} is missing", dotted(path));
    return value;
}

// Accepts both integer kinds the reader can give and narrows them to int64_t. There is no default:
// missing and null are errors, as are strings and other kinds.
Result<int64_t> requiredNumber(const PayloadFields& body, PayloadPath path) {
    const PayloadValue* value = body.at(path);
    if (value == nullptr || value->kind == Kind::Null) return fail("{} is missing", dotted(path));
    if (value->kind == Kind::Integer) return value->integer;
    if (value->kind != Kind::Unsigned) return fail("{} is not an integer", dotted(path));
    // Checked before the cast, which could not keep the value: 9223372036854775807 passes,
    // 9223372036854775808 fails.
    if (value->unsignedInteger > uint64_t(INT64_MAX)) {
        return fail("{} is out of range", dotted(path));
    }
    return static_cast<int64_t>(value->unsignedInteger);
}

Result<std::optional<events::WakeupEvent>> issueComment(const PayloadFields& body) {
    auto action = optionalString(body, {"action"});
    if (!action) return fail(action.error());
    // Decided before the other fields are read, so a comment that was edited or deleted gives no
    // event even if its payload lacks the repository or issue. A missing action reads as "" and
    // ends here too.
    if (*action != "created") return std::optional<events::WakeupEvent>();
    events::WakeupEvent event;
    event.Event = events::kEventIssueComment;
    auto repo = requiredString(body, {"repository", "full_name"});
    auto issue = requiredNumber(body, {"issue", "number"});
    auto title = optionalString(body, {"issue", "title"});
    auto commenter = optionalString(body, {"comment", "user", "login"});
    auto sender = optionalString(body, {"sender", "login"});
    auto comment = optionalString(body, {"comment", "body"});
    // Every result has to be checked before it is dereferenced below; the first failed one in this
    // order gives the error. The issue number is checked apart because its Result holds another
    // type.
    for (const auto* field : {&repo, &title, &commenter, &sender, &comment}) {
        if (!*field) return fail(field->error());
    }
    if (!issue) return fail(issue.error());
    event.Repo = std::move(*repo);
    event.Issue = *issue;
    event.Title = std::move(*title);
    // The sender stands in when the payload names no commenter.
    event.User = commenter->empty() ? std::move(*sender) : std::move(*commenter);
    event.Comment = std::move(*comment);
    return event;
}

Result<std::optional<events::WakeupEvent>> pullRequest(const PayloadFields& body) {
    auto action = optionalString(body, {"action"});
    if (!action) return fail(action.error());
    if (*action != "closed") return std::optional<events::WakeupEvent>();
    events::WakeupEvent event;
    event.Event = events::kEventPullRequestClosed;
    auto repo = requiredString(body, {"repository", "full_name"});
    auto number = requiredNumber(body, {"number"});
    // The top-level number is tried first. Any failure there, a wrong type included, falls back to
    // the one inside pull_request, and if that fails as well its error is the one reported.
    if (!number) number = requiredNumber(body, {"pull_request", "number"});
    auto title = optionalString(body, {"pull_request", "title"});
    auto sender = optionalString(body, {"sender", "login"});
    for (const auto* field : {&repo, &title, &sender}) {
        if (!*field) return fail(field->error());
    }
    if (!number) return fail(number.error());
    const PayloadValue* merged = body.at({"pull_request", "merged"});
    // Missing and null are let through and count as not merged below; another type, such as the
    // string "true", is an error rather than being taken for "closed".
    if (merged != nullptr && merged->kind != Kind::Null && merged->kind != Kind::Boolean) {
        return fail("pull_request.merged is not a boolean");
    }
    event.Repo = std::move(*repo);
    event.Issue = *number;
    event.Title = std::move(*title);
    event.User = std::move(*sender);
    event.Status =
        merged != nullptr && merged->kind == Kind::Boolean && merged->boolean ? "merged" : "closed";
    return event;
}

// The head branch of the pull request in a run's triggering payload (a JSON text), or "".
std::string pullRequestHead(const PayloadFields& body) {
    // The triggering payload is a string that itself holds JSON, so it takes a second parse,
    // keeping just the head ref. Every failure on the way gives "" instead of an error, which lets
    // the run's event go out with the branch it already has.
    const PayloadValue* payload = body.at({"run", "event_payload"});
    if (payload == nullptr || payload->kind != Kind::String) return {};
    auto read = PayloadFields::read(payload->text, {{"pull_request", "head", "ref"}});
    if (!read) return {};
    auto head = optionalString(*read, {"pull_request", "head", "ref"});
    return head ? *head : std::string();
}

Result<std::optional<events::WakeupEvent>> actionRun(const PayloadFields& body) {
    const PayloadValue* run = body.at({"run"});
    if (run == nullptr || run->kind != Kind::Object) return fail("run is missing");
    events::WakeupEvent event;
    event.Event = events::kEventActionRun;
    auto repo = requiredString(body, {"run", "repository", "full_name"});
    // Status is required here along with the repository; the ref, trigger, title and user may be
    // empty.
    auto status = requiredString(body, {"run", "status"});
    auto ref = optionalString(body, {"run", "prettyref"});
    auto trigger = optionalString(body, {"run", "trigger_event"});
    auto title = optionalString(body, {"run", "title"});
    auto user = optionalString(body, {"run", "trigger_user", "login"});
    for (const auto* field : {&repo, &status, &ref, &trigger, &title, &user}) {
        if (!*field) return fail(field->error());
    }
    event.Repo = std::move(*repo);
    event.Title = std::move(*title);
    event.User = std::move(*user);
    event.Status = std::move(*status);
    event.Branch = std::move(*ref);
    // A prefix test, so longer trigger names that begin with "pull_request" count as well. When no
    // head branch can be read, the ref set above stays.
    if (hasPrefix(*trigger, "pull_request")) {
        if (auto head = pullRequestHead(body); !head.empty()) event.Branch = std::move(head);
    }
    return event;
}

}  // namespace

// Besides answering callers, this guards convertForgejoEvent: its last branch takes whatever is
// neither a comment nor a pull request for an action run, so a type added here needs its own
// branch there.
bool convertsForgejoEvent(std::string_view eventType) {
    return eventType == "issue_comment" || eventType == "pull_request" ||
           eventType == "action_run_success" || eventType == "action_run_failure";
}

Result<std::optional<events::WakeupEvent>> convertForgejoEvent(std::string_view eventType,
                                                               std::string_view body) {
    // Returns before parsing, so a malformed body of an event that is not converted is no error.
    if (!convertsForgejoEvent(eventType)) return std::optional<events::WakeupEvent>();
    // The payload is read once, keeping only the fields the event needs: a webhook carries
    // kilobytes of repository and user details the relay never looks at.
    const bool comment = eventType == "issue_comment";
    const bool pull = eventType == "pull_request";
    // Each list has to name the paths its converter looks up; a field added to a converter must be
    // added here as well.
    auto read = comment ? PayloadFields::read(body, {{"action"},
                                                     {"repository", "full_name"},
                                                     {"issue", "number"},
                                                     {"issue", "title"},
                                                     {"comment", "user", "login"},
                                                     {"sender", "login"},
                                                     {"comment", "body"}})
                : pull  ? PayloadFields::read(body, {{"action"},
                                                     {"repository", "full_name"},
                                                     {"number"},
                                                     {"pull_request", "number"},
                                                     {"pull_request", "title"},
                                                     {"pull_request", "merged"},
                                                     {"sender", "login"}})
                        : PayloadFields::read(body, {{"run", "repository", "full_name"},
                                                     {"run", "status"},
                                                     {"run", "prettyref"},
                                                     {"run", "trigger_event"},
                                                     {"run", "title"},
                                                     {"run", "trigger_user", "login"},
                                                     {"run", "event_payload"}});
    if (!read) return fail(read.error().wrap("invalid JSON: {}"));
    // Valid JSON can still be an array or a plain value, in which no field could be found by name.
    if (read->topKind() != Kind::Object) return fail("payload is not a JSON object");
    Result<std::optional<events::WakeupEvent>> event = comment ? issueComment(*read)
                                                       : pull  ? pullRequest(*read)
                                                               : actionRun(*read);
    // The placeholders are numbered because the event type comes first in the text but second in
    // the arguments, as in "issue_comment payload: issue.number is missing".
    if (!event) return fail(event.error().wrap("{1} payload: {0}", eventType));
    return event;
}

}  // namespace orvak::relay
