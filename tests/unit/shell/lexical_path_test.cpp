/*
 * Checks three path functions that work on the text alone, each given the same raw path.
 */
#include "shell/lexical_path.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

struct PathCase {
    std::string path, clean, base, dir;
};

class LexicalPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LexicalPathTest, SplitsLikeTheShell) {
    const PathCase& c = GetParam();
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
}

// In "a/./b/..", cleanPath resolves the dots to "a", but baseName takes the last raw element,
// "..", and dirName cleans what stands before it, giving "a/b". A trailing slash is dropped by
// baseName yet makes dirName("/a/b/") return "/a/b".
INSTANTIATE_TEST_SUITE_P(
    Table, LexicalPathTest,
    ::testing::Values(PathCase{"", ".", ".", "."}, PathCase{"/", "/", "/", "/"},
                      PathCase{"//", "/", "/", "/"}, PathCase{"a", "a", "a", "."},
                      PathCase{"/a/b/", "/a/b", "b", "/a/b"}, PathCase{"/a//b", "/a/b", "b", "/a"},
                      PathCase{"a/./b/..", "a", "..", "a/b"},
                      PathCase{"/a/b/../c", "/a/c", "c", "/a"},
                      PathCase{"../../x", "../../x", "x", "../.."},
                      PathCase{"/../x", "/x", "x", "/"}, PathCase{".", ".", ".", "."},
                      PathCase{"/ab/cd/..", "/ab", "..", "/ab/cd"}));

}  // namespace
}  // namespace orvak::shell
