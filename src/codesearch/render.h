#pragma once
// The text the code-search commands print.

#include <cstdint>
#include <string>
#include <vector>

#include "codesearch/records.h"

namespace orvak::codesearch {

/// `codesearch repos`: "No repositories indexed." for an empty list, else one line per repository,
/// "{:<50}  {}" with its name (never cut) and web URL.
std::string renderRepos(const std::vector<SourcebotRepo>& repos);

/// What `codesearch search` shows of an answer besides the answer itself.
struct SearchView {
    /// Only files of these repositories (none: every file). The server ignores a repository
    /// filter in the request, so it is applied here.
    std::vector<std::string> repos;
    /// At most this many files (0 or less: no limit); the server ignores the file limit too.
    int64_t maxFiles = 0;
    /// Whether the statistics line follows the files.
    bool stats = false;
};

/// Whether a file of `repository` is shown for the `--repo` value `wanted`: the names are equal,
/// or `repository` ends in "/" followed by `wanted` (the server's names carry the code host in
/// front).
bool repositoryMatches(const std::string& repository, const std::string& wanted);

/// `codesearch search`: "No results." when no file is left to show; else the header with the
/// server's counts (and the truncation note when the search was not exhaustive), each file with
/// its heading, URL line and one "   L{}: {}" line group per chunk, and with `view.stats` the
/// statistics line.
std::string renderSearch(const SourcebotSearchResponse& response, const SearchView& view);

}  // namespace orvak::codesearch
