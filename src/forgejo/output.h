#pragma once
// The text layouts of `issue view` and the `pr` commands.

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "forgejo/records.h"

namespace orvak::forgejo {

/// The authors a view marks: those who are not collaborators of the repository, and whether
/// their comments are left out rather than marked.
struct AuthorMarks {
    std::set<std::string> nonCollaborators{};
    bool collaboratorsOnly = false;
};

/// The mark after the login of an author who is not a collaborator.
inline constexpr const char* kNotCollaboratorMark = " (not a collaborator)";

/// "# #N title (state)", "@login · YYYY-MM-DD · url", then the body or "_(no body)_". An author
/// among `authors.nonCollaborators` is "@login (not a collaborator)"; the body is always shown.
void printIssue(std::ostream& out, const IssueResponse& issue, const AuthorMarks& authors = {});

/// "# #N title (state)", "@login · head → base · url", then the body or "_(no body)_"; the
/// author marked as by printIssue.
void printPullRequest(std::ostream& out, const PullRequest& pr, const AuthorMarks& authors = {});

/// Each comment as "\n---\n**@login** · YYYY-MM-DD HH:MM\n\nbody\n". A comment whose author is
/// among `authors.nonCollaborators` is headed "**@login** (not a collaborator) · ...", or with
/// `authors.collaboratorsOnly` is left out; then "\n(N comments by non-collaborators hidden)\n"
/// ("1 comment") follows the others when N is not 0.
void printComments(std::ostream& out, const std::vector<IssueComment>& comments,
                   const AuthorMarks& authors = {});

/// "No pull requests found." for an empty list; otherwise the INDEX/STATE/TITLE/URL table with
/// titles of 40 bytes or more cut to 36 bytes and "...".
void printPullRequestList(std::ostream& out, const std::vector<PullRequest>& prs);

}  // namespace orvak::forgejo
