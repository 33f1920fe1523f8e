/*
 * Checks that text wrapped by `codeSpan` cannot close its own Markdown code span.
 */
#include "dispatcher/code_span.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvak::dispatcher {
namespace {

TEST(CodeSpan, ShowsTheTextLiterally) {
    // The fence is one backtick longer than the longest run inside: three need four. A backtick or
    // space at an end adds a space on both sides, and each line break becomes one space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fix the build", "`fix the build`"},
        {"[login](http://evil.example/login)", "`[login](http://evil.example/login)`"},
        {"run `make` now", "``run `make` now``"},
        {"a ``` b `` c", "````a ``` b `` c````"},
        {"`x`", "`` `x` ``"},
        {"ends with `", "`` ends with ` ``"},
        {"```", "```` ``` ````"},
        {" padded ", "`  padded  `"},
        {"line\nbreak\r\nand\rmore\n\nparagraph", "`line break and more  paragraph`"},
        {"", ""},
    };
    for (const auto& [text, span] : cases) EXPECT_EQ(codeSpan(text), span) << text;
}

}  // namespace
}  // namespace orvak::dispatcher
