/*
 * Turns JSON text from Forgejo into the plain records of the header. Each decoder parses the text,
 * checks the kind of the top-level value and then fills a record through json::readField and the
 * two helpers for nested objects. JSON null is accepted for a whole document, a list element or a
 * nested object, and leaves the default values in place. The first error ends the decoding, so a
 * caller gets either a complete result or an error, never a partly filled record.
 */
#include "forgejo/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "forgejo/json_errors.h"

namespace orvak::forgejo {
namespace {

// Lets null through as well as an object, so a caller must test is_null() before it reads fields,
// or pass the value to a function that does. `goType` serves only the error text.
Result<nlohmann::json> parseObject(std::string_view text, std::string_view goType) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    if (!value->is_object() && !value->is_null()) {
        return fail(unmarshalError(*value, goType));
    }
    return value;
}

// `login` of the nested user object under `key`.
Result<void> readLogin(const nlohmann::json& object, std::string_view key, std::string& out) {
    const nlohmann::json* user = json::findField(object, key);
    // A missing user and an explicit null both count as success and leave `out` untouched, so the
    // record keeps its empty login.
    if (user == nullptr || user->is_null()) return ok();
    if (!user->is_object()) return fail(json::typeError(*user, key, "user"));
    return json::readField(*user, "login", out);
}

// `ref` of the nested branch object under `key`.
Result<void> readRef(const nlohmann::json& object, std::string_view key, std::string& out) {
    const nlohmann::json* branch = json::findField(object, key);
    if (branch == nullptr || branch->is_null()) return ok();
    if (!branch->is_object()) return fail(json::typeError(*branch, key, "branch"));
    return json::readField(*branch, "ref", out);
}

Result<IssueComment> commentFrom(const nlohmann::json& value) {
    IssueComment comment;
    // A null element becomes a default comment instead of being dropped, so the decoded list is as
    // long as the JSON array.
    if (value.is_null()) return comment;
    if (!value.is_object()) return fail(unmarshalError(value, "issueComment"));
    if (auto r = json::readField(value, "id", comment.id); !r) return fail(r.error());
    if (auto r = json::readField(value, "body", comment.body); !r) return fail(r.error());
    if (auto r = readLogin(value, "user", comment.userLogin); !r) return fail(r.error());
    if (auto r = json::readField(value, "created_at", comment.createdAt); !r) {
        return fail(r.error());
    }
    return comment;
}

Result<PullRequest> pullRequestFrom(const nlohmann::json& value) {
    PullRequest pr;
    if (value.is_null()) return pr;
    if (!value.is_object()) return fail(unmarshalError(value, "pullRequest"));
    // The braced list is built before the loop starts, so all nine reads run even when an early
    // one fails. The loop then reports the first failure in list order, and `pr` is discarded with
    // whatever the other reads had stored.
    for (auto r :
         {json::readField(value, "number", pr.number), json::readField(value, "title", pr.title),
          json::readField(value, "state", pr.state), json::readField(value, "body", pr.body),
          json::readField(value, "html_url", pr.htmlUrl), readLogin(value, "user", pr.userLogin),
          readRef(value, "head", pr.headRef), readRef(value, "base", pr.baseRef),
          json::readField(value, "created_at", pr.createdAt)}) {
        if (!r) return fail(r.error());
    }
    return pr;
}

// `from` converts one element into a T. A null document gives an empty list, while a single
// element that fails makes the whole list fail.
template <typename T, typename From>
Result<std::vector<T>> decodeList(std::string_view text, std::string_view goType, From from) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    std::vector<T> items;
    if (value->is_null()) return items;
    if (!value->is_array()) {
        return fail(unmarshalError(*value, goType));
    }
    for (const auto& element : *value) {
        auto item = from(element);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace

Result<IssueResponse> decodeIssue(std::string_view text) {
    auto value = parseObject(text, "issueResponse");
    if (!value) return fail(value.error());
    IssueResponse issue;
    if (value->is_null()) return issue;
    // As in pullRequestFrom, every read has run before the first result is looked at, and the
    // earliest failure in this order is the one returned.
    for (auto r :
         {json::readField(*value, "number", issue.number),
          json::readField(*value, "title", issue.title),
          json::readField(*value, "state", issue.state),
          json::readField(*value, "body", issue.body), readLogin(*value, "user", issue.userLogin),
          json::readField(*value, "created_at", issue.createdAt),
          json::readField(*value, "html_url", issue.htmlUrl)}) {
        if (!r) return fail(r.error());
    }
    return issue;
}

Result<std::vector<IssueComment>> decodeComments(std::string_view text) {
    return decodeList<IssueComment>(text, "[]issueComment", commentFrom);
}

Result<PullRequest> decodePullRequest(std::string_view text) {
    auto value = parseObject(text, "pullRequest");
    if (!value) return fail(value.error());
    // No null test is needed here, because pullRequestFrom turns null into an empty record itself.
    return pullRequestFrom(*value);
}

Result<std::vector<PullRequest>> decodePullRequests(std::string_view text) {
    return decodeList<PullRequest>(text, "[]pullRequest", pullRequestFrom);
}

Result<std::int64_t> decodeCommentId(std::string_view text) {
    auto value = parseObject(text, "commentResponse");
    if (!value) return fail(value.error());
    // Stays 0 when the document is null or has no `id`, and that 0 is returned as a success.
    std::int64_t id = 0;
    if (value->is_null()) return id;
    if (auto r = json::readField(*value, "id", id); !r) return fail(r.error());
    return id;
}

}  // namespace orvak::forgejo
