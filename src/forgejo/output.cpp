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

// The mark after `login`: empty for a collaborator (or when nobody was asked about).
const char* markOf(const AuthorMarks& authors, const std::string& login) {
    return authors.nonCollaborators.contains(login) ? kNotCollaboratorMark : "";
}

}  // namespace

void printIssue(std::ostream& out, const IssueResponse& issue, const AuthorMarks& authors) {
    out << fmt::format("# #{} {} ({})\n\n", issue.number, issue.title, issue.state);
    out << "@" << issue.userLogin << markOf(authors, issue.userLogin) << kDot
        << formatDate(issue.createdAt) << kDot << issue.htmlUrl << "\n\n";
    printBody(out, issue.body);
}

void printPullRequest(std::ostream& out, const PullRequest& pr, const AuthorMarks& authors) {
    out << fmt::format("# #{} {} ({})\n\n", pr.number, pr.title, pr.state);
    out << "@" << pr.userLogin << markOf(authors, pr.userLogin) << kDot << pr.headRef << " \u2192 "
        << pr.baseRef << kDot << pr.htmlUrl << "\n\n";
    printBody(out, pr.body);
}

void printComments(std::ostream& out, const std::vector<IssueComment>& comments,
                   const AuthorMarks& authors) {
    std::size_t hidden = 0;
    for (const auto& comment : comments) {
        const char* mark = markOf(authors, comment.userLogin);
        if (*mark != '\0' && authors.collaboratorsOnly) {
            ++hidden;
            continue;
        }
        out << "\n---\n**@" << comment.userLogin << "**" << mark << kDot
            << formatDateTime(comment.createdAt) << "\n\n"
            << comment.body << "\n";
    }
    if (hidden > 0) {
        out << fmt::format("\n({} comment{} by non-collaborators hidden)\n", hidden,
                           hidden == 1 ? "" : "s");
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
