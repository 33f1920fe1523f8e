#pragma once
// The records of `pr list --json` and `issue view --json`: one JSON document on one line, keys in
// the order below, times in RFC 3339 as the forge gave them.
//
//   pull request  {"number","title","state","author","head","base","created_at","url"}
//   issue         {"number","title","state","author","created_at","url","body"}
//                 and "comments" when they were asked for
//   comment       {"id","author","created_at","body"}

#include <string>
#include <vector>

#include "forgejo/records.h"

namespace orvak::forgejo {

/// The pull requests as a JSON array, followed by a newline.
std::string pullRequestsJson(const std::vector<PullRequest>& prs);

/// The issue as a JSON object (with "comments" when `comments` is given), followed by a newline.
std::string issueJson(const IssueResponse& issue, const std::vector<IssueComment>* comments);

}  // namespace orvak::forgejo
