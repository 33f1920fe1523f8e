// What the code-search commands print, including the answer-side --repo and --files limits.

#include "codesearch/render.h"

#include <gtest/gtest.h>

namespace orvak::codesearch {
namespace {

// `matches` holds line numbers, and the label is taken from there when it has values: a chunk that
// starts at 10 with matches {12, 14} is labelled L12. Without matches the start line is the label,
// as in L7 below.
SourcebotChunk chunk(std::string content, int64_t start, std::vector<int64_t> matches = {}) {
    return SourcebotChunk{std::move(content), start, std::move(matches)};
}

SourcebotFile file(std::string name, std::string repo, std::string language, std::string url,
                   std::vector<SourcebotChunk> chunks) {
    return SourcebotFile{std::move(name),  std::move(repo), std::move(language), std::move(url), {},
                         std::move(chunks)};
}

// The statistics stay the same whatever files are passed, so the headings below speak of 3 files
// even where one is given. 1999999 divided by a million is cut down, not rounded up, to the 1ms of
// the stats line.
SourcebotSearchResponse answer(std::vector<SourcebotFile> files, bool exhaustive = true) {
    SourcebotSearchResponse response;
    response.files = std::move(files);
    response.isSearchExhaustive = exhaustive;
    response.stats = {7, 6, 3, 1999999};
    return response;
}

TEST(RenderReposTest, PadsNamesToFiftyAndNeverCutsThem) {
    EXPECT_EQ(renderRepos({}), "No repositories indexed.\n");
    const std::string longName(60, 'n');
    const std::vector<SourcebotRepo> repos = {{1, "forge/o/r", "", "", "https://w/o/r", ""},
                                              {2, longName, "", "", "https://w/long", ""},
                                              {3, "f/\xe6\x97\xa5\xc3\xa9", "", "", "u", ""}};
    // The nine characters of the first name take 41 spaces to reach 50, and two more separate the
    // columns. The third name has four characters in seven bytes and takes 46, so padding goes by
    // characters, not bytes.
    EXPECT_EQ(renderRepos(repos), "forge/o/r" + std::string(41, ' ') + "  https://w/o/r\n" +
                                      longName + "  https://w/long\n" + "f/\xe6\x97\xa5\xc3\xa9" +
                                      std::string(46, ' ') + "  u\n");
}

TEST(RenderSearchTest, RenderingRules) {
    struct Case {
        const char* name;
        SourcebotSearchResponse response;
        SearchView view;
        std::string text;
    };
    // A view lists the wanted repositories, the file limit and whether to print the stats line.
    // The default view still shows a file and leaves the stats out, and a limit of 0 does not hide
    // the file in the last case. The label and indent go before the first line of a chunk, not
    // before the lines after it.
    const Case cases[] = {
        {"no files, even with stats", answer({}), {{}, 10, true}, "No results.\n"},
        {"heading with language and URL, match range labels the line",
         answer({file("a.go", "f/o/r", "Go", "https://w/a", {chunk("x := 1\n", 10, {12, 14})})}),
         {},
         "# 7 match(es) across 3 file(s)\n\n"
         "## a.go  [f/o/r]  (Go)\n"
         "   https://w/a\n"
         "   L12: x := 1\n"
         "\n"},
        {"no language, no URL; several lines; only \\n trimmed",
         answer({file("b", "f/o/r", "", "", {chunk("a\nb\n\n", 7), chunk("c\r\n", 9)})}),
         {},
         "# 7 match(es) across 3 file(s)\n\n"
         "## b  [f/o/r]\n"
         "   L7: a\nb\n"
         "   L9: c\r\n"
         "\n"},
        {"not exhaustive; stats line",
         answer({file("c", "f/o/r", "", "", {})}, false),
         {{}, 0, true},
         "# 7 match(es) across 3 file(s) (results truncated \u2014 use --files or narrow your "
         "query)\n\n"
         "## c  [f/o/r]\n"
         "\n"
         "# stats: 1 files shown / 3 total, 7 matches, 1ms, exhaustive=false\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderSearch(c.response, c.view), c.text) << c.name;
    }
}

// The tail has to begin right after a slash: "a/orvak" ends the text of "olma/orvak" but starts
// inside a name, so it is refused. An empty value matches nothing.
TEST(RenderSearchTest, RepoValuesMatchWholeNamesOrTheirTail) {
    struct Case {
        const char* repository;
        const char* wanted;
        bool matches;
    };
    const Case cases[] = {
        {"forge.example/olma/orvak", "forge.example/olma/orvak", true},
        {"forge.example/olma/orvak", "olma/orvak", true},
        {"forge.example/olma/orvak", "orvak", true},
        {"forge.example/olma/orvak", "a/orvak", false},
        {"forge.example/olma/orvak-mirror", "olma/orvak", false},
        {"forge.example/olma/orvak", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repositoryMatches(c.repository, c.wanted), c.matches)
            << c.repository << " / " << c.wanted;
    }
}

TEST(RenderSearchTest, ShowsOnlyWantedRepositoriesAndAtMostTheFileLimit) {
    const auto response = answer({file("1", "f/o/a", "", "", {}), file("2", "f/o/b", "", "", {}),
                                  file("3", "f/o/a", "", "", {}), file("4", "f/o/c", "", "", {}),
                                  file("5", "f/o/a", "", "", {})});
    // Files are filtered before they are counted: file 2 is skipped without using up the limit, so
    // 1, 3 and 4 fill it and 5 is left out.
    EXPECT_EQ(renderSearch(response, {{"o/a", "f/o/c"}, 3, true}),
              "# 7 match(es) across 3 file(s)\n\n"
              "## 1  [f/o/a]\n\n"
              "## 3  [f/o/a]\n\n"
              "## 4  [f/o/c]\n\n"
              "# stats: 3 files shown / 3 total, 7 matches, 1ms, exhaustive=true\n");
    // An empty list of repositories filters nothing, and the limit alone cuts the answer to two
    // files.
    EXPECT_EQ(renderSearch(response, {{}, 2, false}),
              "# 7 match(es) across 3 file(s)\n\n## 1  [f/o/a]\n\n## 2  [f/o/b]\n\n");
    // When the filter leaves no file, the heading and the requested stats line are dropped too.
    EXPECT_EQ(renderSearch(response, {{"f/o/z"}, 10, true}), "No results.\n");
}

}  // namespace
}  // namespace orvak::codesearch
