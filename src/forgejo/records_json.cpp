/*
 * Writes decoded records as one JSON document that ends in a newline. Both public functions build
 * an ordered_json value, which keeps its keys in insertion order, so the order of the initialisers
 * is the order in the output. Some members change their name on the way out: userLogin becomes
 * "author" and htmlUrl becomes "url".
 */
#include "forgejo/records_json.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvak::forgejo {
namespace {

using Json = nlohmann::ordered_json;

Json commentJson(const IssueComment& comment) {
    return Json{{"id", comment.id},
                {"author", comment.userLogin},
                {"created_at", formatRfc3339(comment.createdAt)},
                {"body", comment.body}};
}

}  // namespace

std::string pullRequestsJson(const std::vector<PullRequest>& prs) {
    // Made an array explicitly so that an empty `prs` is written as []; a default Json value would
    // be null.
    Json list = Json::array();
    for (const auto& pr : prs) {
        list.push_back(Json{{"number", pr.number},
                            {"title", pr.title},
                            {"state", pr.state},
                            {"author", pr.userLogin},
                            {"head", pr.headRef},
                            {"base", pr.baseRef},
                            {"created_at", formatRfc3339(pr.createdAt)},
                            {"url", pr.htmlUrl}});
    }
    return json::write(list) + "\n";
}

std::string issueJson(const IssueResponse& issue, const std::vector<IssueComment>* comments) {
    Json record{{"number", issue.number},
                {"title", issue.title},
                {"state", issue.state},
                {"author", issue.userLogin},
                {"created_at", formatRfc3339(issue.createdAt)},
                {"url", issue.htmlUrl},
                {"body", issue.body}};
    // A null pointer leaves the key out, while a pointer to an empty vector gives an empty
    // "comments" array.
    if (comments) {
        Json list = Json::array();
        for (const auto& comment : *comments) list.push_back(commentJson(comment));
        record["comments"] = std::move(list);
    }
    return json::write(record) + "\n";
}

}  // namespace orvak::forgejo
