#include "forgejo/output.h"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "forgejo/layout.h"

namespace orvak::forgejo {
namespace {

constexpr const char* kDot = " \u00b7 ";

void printBody(std::ostream& out, const std::string& body) {
    out << (body.empty() ? std::string("_(no body)_") : body) << "\n";
}

}  // namespace

void printIssue(std::ostream& out, const IssueResponse& issue) {
    out << fmt::format("# #{} {} ({})\n\n", issue.number, issue.title, issue.state);
    out << "@" << issue.userLogin << kDot << formatDate(issue.createdAt) << kDot << issue.htmlUrl
        << "\n\n";
    printBody(out, issue.body);
}

void printPullRequest(std::ostream& out, const PullRequest& pr) {
    out << fmt::format("# #{} {} ({})\n\n", pr.number, pr.title, pr.state);
    out << "@" << pr.userLogin << kDot << pr.headRef << " \u2192 " << pr.baseRef << kDot
        << pr.htmlUrl << "\n\n";
    printBody(out, pr.body);
}

void printComments(std::ostream& out, const std::vector<IssueComment>& comments) {
    for (const auto& comment : comments) {
        out << "\n---\n**@" << comment.userLogin << "**" << kDot
            << formatDateTime(comment.createdAt) << "\n\n"
            << comment.body << "\n";
    }
}

void printPullRequestList(std::ostream& out, const std::vector<PullRequest>& prs) {
    if (prs.empty()) {
        out << "No pull requests found.\n";
        return;
    }
    out << padRight("INDEX", 6) << " " << padRight("STATE", 10) << " " << padRight("TITLE", 40)
        << " URL\n"
        << std::string(90, '-') << "\n";
    for (const auto& pr : prs) {
        out << padRight(std::to_string(pr.number), 6) << " " << padRight(pr.state, 10) << " "
            << padRight(cutBytes(pr.title, 40, 36, "..."), 40) << " " << pr.htmlUrl << "\n";
    }
}

}  // namespace orvak::forgejo
