#pragma once
// The Sourcebot API's documents as the code-search commands use them: the search request (written
// in field order, empty fields left out) and the search and repository-list answers (decoded
// leniently: unknown keys ignored, key names matched without regard to letter case, missing or
// null values read as zero; a value of the wrong type fails the whole document).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::codesearch {

/// The body of POST /api/search.
struct SourcebotSearchRequest {
    std::string query;
    std::vector<std::string> repos;
    int64_t matches = 0;
    int64_t contextLines = 0;
    int64_t maxFileCount = 0;
};

/// The request as JSON: `query` always, then `repos`, `matches`, `contextLines` and
/// `maxFileCount`, each left out when empty or 0.
std::string encodeSearchRequest(const SourcebotSearchRequest& request);

/// The search statistics the commands show.
struct SourcebotStats {
    int64_t totalMatchCount = 0;
    int64_t actualMatchCount = 0;
    int64_t fileCount = 0;
    /// Nanoseconds.
    int64_t duration = 0;
};

/// One excerpt of a file: its text, the line its text starts at and the line of its first match
/// (when it has a match range).
struct SourcebotChunk {
    std::string content;
    int64_t contentStartLine = 0;
    std::vector<int64_t> matchStartLines;
};

/// One file with matches.
struct SourcebotFile {
    std::string fileName;
    std::string repository;
    std::string language;
    std::string webUrl;
    std::vector<std::string> branches;
    std::vector<SourcebotChunk> chunks;
};

/// The answer of a search.
struct SourcebotSearchResponse {
    std::vector<SourcebotFile> files;
    bool isSearchExhaustive = false;
    SourcebotStats stats;
};

/// One indexed repository.
struct SourcebotRepo {
    int64_t repoId = 0;
    std::string repoName;
    std::string repoDisplayName;
    std::string codeHostType;
    std::string webUrl;
    std::string indexedAt;
};

/// Decodes the answer of POST /api/search (one JSON object; null reads as an empty answer).
Result<SourcebotSearchResponse> parseSearchResponse(std::string_view body);

/// Decodes one page of GET /api/repos (a JSON array; null reads as an empty list).
Result<std::vector<SourcebotRepo>> parseRepoList(std::string_view body);

}  // namespace orvak::codesearch
