/*
 * Builds the printed text of repository lists and search answers as one string, without doing any
 * output itself. For a search, the files are first filtered and limited, and the survivors are
 * then rendered one after another between a header and an optional statistics line. The header's
 * counts come from the server and are not recomputed after the filtering.
 */
#include "codesearch/render.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace orvak::codesearch {
namespace {

// The files `view` lets through, in the order received.
std::vector<const SourcebotFile*> shownFiles(const SourcebotSearchResponse& response,
                                             const SearchView& view) {
    // Holds pointers into `response.files`, so the result is valid only while the response lives
    // and its file list is unchanged.
    std::vector<const SourcebotFile*> shown;
    for (const SourcebotFile& file : response.files) {
        // Counts the files already accepted, not those examined. With a limit of 2 and files A, B
        // and C of which B is filtered out, A and C are shown.
        if (view.maxFiles > 0 && static_cast<int64_t>(shown.size()) >= view.maxFiles) break;
        const bool wanted =
            view.repos.empty() ||
            std::any_of(view.repos.begin(), view.repos.end(), [&](const std::string& repo) {
                return repositoryMatches(file.repository, repo);
            });
        if (wanted) shown.push_back(&file);
    }
    return shown;
}

void renderFile(std::string& out, const SourcebotFile& file) {
    if (file.language.empty()) {
        out += fmt::format("## {}  [{}]\n", file.fileName, file.repository);
    } else {
        out += fmt::format("## {}  [{}]  ({})\n", file.fileName, file.repository, file.language);
    }
    if (!file.webUrl.empty()) out += fmt::format("   {}\n", file.webUrl);
    for (const SourcebotChunk& chunk : file.chunks) {
        const int64_t line =
            chunk.matchStartLines.empty() ? chunk.contentStartLine : chunk.matchStartLines.front();
        // A view is trimmed, so the chunk stays unchanged. Only newlines at the end go; those
        // inside remain, and the lines after them get no indent or number.
        std::string_view content = chunk.content;
        while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
        out += fmt::format("   L{}: {}\n", line, content);
    }
    out += "\n";
}

}  // namespace

std::string renderRepos(const std::vector<SourcebotRepo>& repos) {
    if (repos.empty()) return "No repositories indexed.\n";
    std::string out;
    for (const SourcebotRepo& repo : repos) {
        // Padded by characters (UTF-8 sequences), not by display width.
        out += padRight(repo.repoName, 50) + "  " + repo.webUrl + "\n";
    }
    return out;
}

bool repositoryMatches(const std::string& repository, const std::string& wanted) {
    // The added "/" makes the match start at a path segment: "host/olma/tools" matches
    // "olma/tools" and "tools", but not "ools".
    return repository == wanted || hasSuffix(repository, "/" + wanted);
}

std::string renderSearch(const SourcebotSearchResponse& response, const SearchView& view) {
    const auto files = shownFiles(response, view);
    if (files.empty()) return "No results.\n";
    std::string out = fmt::format("# {} match(es) across {} file(s)",
                                  response.stats.totalMatchCount, response.stats.fileCount);
    if (!response.isSearchExhaustive) {
        out += " (results truncated \u2014 use --files or narrow your query)";
    }
    out += "\n\n";
    for (const SourcebotFile* file : files) renderFile(out, *file);
    if (view.stats) {
        // Only `files.size()` reflects the view. The duration is divided from nanoseconds to whole
        // milliseconds, rounding down, so 1999999 prints as 1ms.
        out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                           files.size(), response.stats.fileCount, response.stats.totalMatchCount,
                           response.stats.duration / 1000000, response.isSearchExhaustive);
    }
    return out;
}

}  // namespace orvak::codesearch
