/*
 * Converts between the records and JSON text: a request is written out field by field, and an
 * answer is parsed into a tree and then copied into plain structs. The parsers check the kind of
 * the top value first and then walk down, from response to file to chunk, or from list to
 * repository. Each level passes its dotted field path along, which is used only for error texts.
 * The first error ends the walk and is handed up unchanged, so a caller gets either a complete
 * result or an error, never a partly filled one. The functions share no state.
 */
#include "codesearch/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvak::codesearch {
namespace {

using Json = nlohmann::json;

// Reads the member `key` of `object` into `out` (missing or null: unchanged); `path` names the
// field in error texts.
template <typename T>
Result<void> readMember(const Json& object, std::string_view key, const std::string& path, T& out) {
    // The pointer leads into `object`, so nothing is copied until the value is read into `out`.
    // Since a missing key leaves `out` alone, the defaults in the record structs decide what an
    // absent field reads as.
    const Json* value = json::findField(object, key);
    if (value == nullptr) return ok();
    return json::readValue(*value, path, out);
}

// The member `key` when it is an object; nullptr when missing or null; an error for another kind.
Result<const Json*> memberObject(const Json& object, std::string_view key, const std::string& path,
                                 std::string_view goType) {
    // There are three outcomes: an error, a null pointer for an absent member, and a pointer into
    // `object`. Callers must test the Result first and the pointer second, and may use the pointer
    // only while the parsed document lives.
    const Json* value = json::findField(object, key);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) return fail(json::typeError(*value, path, goType));
    return value;
}

// The member `key` when it is an array; nullptr when missing or null; an error for another kind.
Result<const Json*> memberArray(const Json& object, std::string_view key, const std::string& path,
                                std::string_view goType) {
    const Json* value = json::findField(object, key);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_array()) return fail(json::typeError(*value, path, goType));
    return value;
}

// The `lineNumber` of a location record such as `contentStart` or a match range's `start`.
Result<void> readLineNumber(const Json& parent, std::string_view key, const std::string& path,
                            int64_t& out) {
    // An absent location and a location without `lineNumber` both succeed and leave `out` as the
    // caller set it, which is 0 for both callers here.
    auto location = memberObject(parent, key, path, "struct");
    if (!location) return fail(location.error());
    if (*location == nullptr) return ok();
    return readMember(**location, "lineNumber", path + ".lineNumber", out);
}

Result<SourcebotChunk> decodeChunk(const Json& value) {
    const std::string path = "sourcebotSearchResponse.files.chunks";
    SourcebotChunk chunk;
    // A null element is not skipped: it gives a chunk with default values, which the caller
    // appends like any other.
    if (value.is_null()) return chunk;
    if (!value.is_object()) return fail(json::typeError(value, path, "main.sourcebotChunk"));
    if (auto r = readMember(value, "content", path + ".content", chunk.content); !r) {
        return fail(r.error());
    }
    if (auto r =
            readLineNumber(value, "contentStart", path + ".contentStart", chunk.contentStartLine);
        !r) {
        return fail(r.error());
    }
    auto ranges = memberArray(value, "matchRanges", path + ".matchRanges", "[]struct");
    if (!ranges) return fail(ranges.error());
    if (*ranges == nullptr) return chunk;
    for (const Json& range : **ranges) {
        // Declared inside the loop so that a range without a start line reads as 0 and does not
        // inherit the line of the range before it.
        int64_t line = 0;
        if (!range.is_null()) {
            if (!range.is_object()) {
                return fail(json::typeError(range, path + ".matchRanges", "struct"));
            }
            if (auto r = readLineNumber(range, "start", path + ".matchRanges.start", line); !r) {
                return fail(r.error());
            }
        }
        chunk.matchStartLines.push_back(line);
    }
    return chunk;
}

Result<SourcebotFile> decodeFile(const Json& value) {
    // The path carries no array index, so an error names the field but not which of the files it
    // was found in.
    const std::string path = "sourcebotSearchResponse.files";
    SourcebotFile file;
    if (value.is_null()) return file;
    if (!value.is_object()) return fail(json::typeError(value, path, "main.sourcebotFile"));
    auto fileName = memberObject(value, "fileName", path + ".fileName", "struct");
    if (!fileName) return fail(fileName.error());
    if (*fileName != nullptr) {
        if (auto r = readMember(**fileName, "text", path + ".fileName.text", file.fileName); !r) {
            return fail(r.error());
        }
    }
    // The loop list needs one common pair type, so only std::string members fit in it; a field of
    // another type, such as `branches`, needs its own call.
    for (auto [key, out] :
         {std::pair{"repository", &file.repository}, std::pair{"language", &file.language},
          std::pair{"webUrl", &file.webUrl}}) {
        if (auto r = readMember(value, key, path + "." + key, *out); !r) return fail(r.error());
    }
    if (auto r = readMember(value, "branches", path + ".branches", file.branches); !r) {
        return fail(r.error());
    }
    auto chunks = memberArray(value, "chunks", path + ".chunks", "[]main.sourcebotChunk");
    if (!chunks) return fail(chunks.error());
    if (*chunks == nullptr) return file;
    for (const Json& item : **chunks) {
        auto chunk = decodeChunk(item);
        if (!chunk) return fail(chunk.error());
        // Moved out of the Result, which is not used again, to save copying the excerpt texts.
        file.chunks.push_back(std::move(*chunk));
    }
    return file;
}

// Fills the caller's struct in place. Without a `stats` object the counts stay as they were, which
// is 0 for a fresh response.
Result<void> decodeStats(const Json& response, SourcebotStats& stats) {
    const std::string path = "sourcebotSearchResponse.stats";
    auto object = memberObject(response, "stats", path, "struct");
    if (!object) return fail(object.error());
    if (*object == nullptr) return ok();
    for (auto [key, out] :
         {std::pair{"totalMatchCount", &stats.totalMatchCount},
          std::pair{"actualMatchCount", &stats.actualMatchCount},
          std::pair{"fileCount", &stats.fileCount}, std::pair{"duration", &stats.duration}}) {
        if (auto r = readMember(**object, key, path + "." + key, *out); !r) return r;
    }
    return ok();
}

Result<SourcebotRepo> decodeRepo(const Json& value) {
    const std::string path = "sourcebotRepo";
    SourcebotRepo repo;
    // A null element becomes a repository with id 0 and empty texts and still counts as an entry
    // of the list.
    if (value.is_null()) return repo;
    if (!value.is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type main.sourcebotRepo",
                    json::kindName(value));
    }
    // Read apart from the loop below because it is an integer, while the loop's pairs all point to
    // strings.
    if (auto r = readMember(value, "repoId", path + ".repoId", repo.repoId); !r) {
        return fail(r.error());
    }
    for (auto [key, out] :
         {std::pair{"repoName", &repo.repoName},
          std::pair{"repoDisplayName", &repo.repoDisplayName},
          std::pair{"codeHostType", &repo.codeHostType}, std::pair{"webUrl", &repo.webUrl},
          std::pair{"indexedAt", &repo.indexedAt}}) {
        if (auto r = readMember(value, key, path + "." + key, *out); !r) return fail(r.error());
    }
    return repo;
}

}  // namespace

std::string encodeSearchRequest(const SourcebotSearchRequest& request) {
    // An ordered_json keeps keys in the order they are inserted; the plain json type would sort
    // them by name, so the order of the statements below is the order on the wire.
    nlohmann::ordered_json body;
    body["query"] = request.query;
    if (!request.repos.empty()) body["repos"] = request.repos;
    // Only 0 counts as unset for the numbers; a negative value would be written as it is.
    if (request.matches != 0) body["matches"] = request.matches;
    if (request.contextLines != 0) body["contextLines"] = request.contextLines;
    if (request.maxFileCount != 0) body["maxFileCount"] = request.maxFileCount;
    return json::write(body);
}

Result<SourcebotSearchResponse> parseSearchResponse(std::string_view body) {
    // `document` owns the whole tree. The pointers that memberArray and memberObject return lead
    // into it, so it has to stay alive until the last field has been copied.
    auto document = json::parse(body);
    if (!document) return fail(document.error());
    SourcebotSearchResponse response;
    if (document->is_null()) return response;
    if (!document->is_object()) {
        return fail("json: cannot unmarshal {} into Go value of type main.sourcebotSearchResponse",
                    json::kindName(*document));
    }
    auto files =
        memberArray(*document, "files", "sourcebotSearchResponse.files", "[]main.sourcebotFile");
    if (!files) return fail(files.error());
    if (*files != nullptr) {
        for (const Json& item : **files) {
            auto file = decodeFile(item);
            if (!file) return fail(file.error());
            response.files.push_back(std::move(*file));
        }
    }
    // When the key is missing the flag stays false, and renderSearch then adds its note about
    // truncated results.
    if (auto r =
            readMember(*document, "isSearchExhaustive",
                       "sourcebotSearchResponse.isSearchExhaustive", response.isSearchExhaustive);
        !r) {
        return fail(r.error());
    }
    if (auto r = decodeStats(*document, response.stats); !r) return fail(r.error());
    return response;
}

Result<std::vector<SourcebotRepo>> parseRepoList(std::string_view body) {
    auto document = json::parse(body);
    if (!document) return fail(document.error());
    std::vector<SourcebotRepo> repos;
    if (document->is_null()) return repos;
    if (!document->is_array()) {
        return fail("json: cannot unmarshal {} into Go value of type []main.sourcebotRepo",
                    json::kindName(*document));
    }
    for (const Json& item : *document) {
        auto repo = decodeRepo(item);
        if (!repo) return fail(repo.error());
        repos.push_back(std::move(*repo));
    }
    return repos;
}

}  // namespace orvak::codesearch
