// The search request's layout and the strict decoding of Sourcebot's answers.

#include "codesearch/records.h"

#include <gtest/gtest.h>

namespace orvak::codesearch {
namespace {

TEST(SearchRequestTest, KeysInOrderWithEmptyOnesLeftOut) {
    struct Case {
        SourcebotSearchRequest request;
        std::string body;
    };
    const Case cases[] = {
        {{"q", {}, 5, 0, 10}, R"({"query":"q","matches":5,"maxFileCount":10})"},
        {{"q", {}, 0, 0, 0}, R"({"query":"q"})"},
        {{"", {}, 0, 0, 0}, R"({"query":""})"},
        {{"a<b>&c", {"x/y", "z,w"}, 1, 3, 2},
         R"({"query":"a\u003cb\u003e\u0026c","repos":["x/y","z,w"],"matches":1,)"
         R"("contextLines":3,"maxFileCount":2})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeSearchRequest(c.request), c.body);
    }
}

TEST(SearchResponseTest, DecodesTheFieldsInAnyLetterCase) {
    // "STATS" in capitals still fills `stats`. Keys without a matching field, such as "extra", are
    // skipped and do not cause an error.
    const auto response = parseSearchResponse(R"({
        "STATS": {"totalMatchCount": 7, "actualMatchCount": 6, "fileCount": 2,
                  "duration": 1999999, "flushReason": "timer"},
        "files": [{
            "fileName": {"text": "src/a.go", "matchRanges": []},
            "repository": "forge.example/o/r", "repositoryId": 3, "language": "Go",
            "webUrl": "https://x/a", "branches": ["main"],
            "chunks": [{"content": "a\nb\n", "contentStart": {"lineNumber": 10, "column": 1},
                        "matchRanges": [{"start": {"lineNumber": 12}, "end": {"lineNumber": 12}},
                                        {"start": {"lineNumber": 13}}]}]
        }, null],
        "repositoryInfo": [], "isSearchExhaustive": true, "extra": {"x": 1}
    })");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->stats.totalMatchCount, 7);
    EXPECT_EQ(response->stats.actualMatchCount, 6);
    EXPECT_EQ(response->stats.fileCount, 2);
    EXPECT_EQ(response->stats.duration, 1999999);
    EXPECT_TRUE(response->isSearchExhaustive);
    // The null entry in "files" is kept as an empty file, so the list has two elements and later
    // positions would not shift.
    ASSERT_EQ(response->files.size(), 2u);
    const SourcebotFile& file = response->files[0];
    EXPECT_EQ(file.fileName, "src/a.go");
    EXPECT_EQ(file.repository, "forge.example/o/r");
    EXPECT_EQ(file.language, "Go");
    EXPECT_EQ(file.webUrl, "https://x/a");
    EXPECT_EQ(file.branches, std::vector<std::string>{"main"});
    ASSERT_EQ(file.chunks.size(), 1u);
    EXPECT_EQ(file.chunks[0].content, "a\nb\n");
    // The nested "contentStart" object is flattened to its line number.
    EXPECT_EQ(file.chunks[0].contentStartLine, 10);
    // Just the start line of each match range is kept, so the second range decodes even though it
    // has no "end".
    EXPECT_EQ(file.chunks[0].matchStartLines, (std::vector<int64_t>{12, 13}));
    EXPECT_EQ(response->files[1].fileName, "");
}

// Null counts as missing at both levels: for a single field and for the whole document. Each of
// the three bodies therefore gives a successful, empty response, not an error.
TEST(SearchResponseTest, MissingAndNullValuesReadAsZero) {
    for (const char* body : {"{}", "null", R"({"files":null,"stats":null})"}) {
        const auto response = parseSearchResponse(body);
        ASSERT_TRUE(response) << body;
        EXPECT_TRUE(response->files.empty());
        EXPECT_FALSE(response->isSearchExhaustive);
        EXPECT_EQ(response->stats.fileCount, 0);
    }
}

TEST(SearchResponseTest, AValueOfTheWrongTypeFailsTheWholeAnswer) {
    // One bad value anywhere, even deep inside a chunk, rejects the answer instead of being read
    // as zero. Numbers must be integers, so 1.5 and 2.5 fail, and a number in quotes is a string.
    // An empty array fails as the top-level value, although null is accepted there.
    const char* bodies[] = {
        R"({"files":{}})",
        R"({"files":[{"fileName":"x"}]})",
        R"({"files":[{"chunks":[{"contentStart":{"lineNumber":1.5}}]}]})",
        R"({"files":[{"chunks":[{"matchRanges":[{"start":{"lineNumber":"3"}}]}]}]})",
        R"({"stats":{"duration":2.5}})",
        R"({"isSearchExhaustive":"yes"})",
        R"([])",
        "not json",
    };
    for (const char* body : bodies) {
        EXPECT_FALSE(parseSearchResponse(body)) << body;
    }
    // The message names the JSON type that was found, the path to the field and the type it
    // needed, so the full text is fixed here.
    EXPECT_EQ(parseSearchResponse(R"({"stats":{"fileCount":"2"}})").error().message(),
              "json: cannot unmarshal string into Go struct field "
              ".sourcebotSearchResponse.stats.fileCount of type int64");
}

TEST(RepoListTest, DecodesTheListAndRefusesOtherShapes) {
    const auto repos = parseRepoList(
        R"([{"codeHostType":"gitea","repoId":4,"repoName":"f/o/r","webUrl":"https://w",
             "repoDisplayName":"o/r","indexedAt":null,"isFork":false}])");
    ASSERT_TRUE(repos) << repos.error().message();
    ASSERT_EQ(repos->size(), 1u);
    EXPECT_EQ((*repos)[0].repoId, 4);
    EXPECT_EQ((*repos)[0].repoName, "f/o/r");
    EXPECT_EQ((*repos)[0].webUrl, "https://w");
    EXPECT_EQ((*repos)[0].repoDisplayName, "o/r");
    EXPECT_EQ((*repos)[0].codeHostType, "gitea");
    // A null string field reads as the empty string, so a caller sees the same value as for one
    // that is absent.
    EXPECT_EQ((*repos)[0].indexedAt, "");

    // A null document is an empty list, but an object is refused even if it wraps an array, as the
    // next check shows.
    EXPECT_TRUE(parseRepoList("null")->empty());
    EXPECT_EQ(parseRepoList(R"({"repos":[]})").error().message(),
              "json: cannot unmarshal object into Go value of type []main.sourcebotRepo");
    // The element checks are as strict as those for search answers: an id in quotes fails, and so
    // does a bare number where an object is needed.
    EXPECT_FALSE(parseRepoList(R"([{"repoId":"4"}])"));
    EXPECT_FALSE(parseRepoList(R"([1])"));
}

}  // namespace
}  // namespace orvak::codesearch
