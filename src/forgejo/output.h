#pragma once
// The text layouts of `issue view` and the `pr` commands.

#include <iosfwd>
#include <vector>

#include "forgejo/records.h"

namespace orvak::forgejo {

/// "# #N title (state)", "@login · YYYY-MM-DD · url", then the body or "_(no body)_".
void printIssue(std::ostream& out, const IssueResponse& issue);

/// "# #N title (state)", "@login · head → base · url", then the body or "_(no body)_".
void printPullRequest(std::ostream& out, const PullRequest& pr);

/// Each comment as "\n---\n**@login** · YYYY-MM-DD HH:MM\n\nbody\n".
void printComments(std::ostream& out, const std::vector<IssueComment>& comments);

/// "No pull requests found." for an empty list; otherwise the INDEX/STATE/TITLE/URL table with
/// titles of 40 bytes or more cut to 36 bytes and "...".
void printPullRequestList(std::ostream& out, const std::vector<PullRequest>& prs);

}  // namespace orvak::forgejo
