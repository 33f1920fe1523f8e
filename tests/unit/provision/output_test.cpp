/*
 * Compares the exact text of the two result renderers, one for Forgejo and one for Matrix, on
 * lists built in memory. The format name selects a fixed-width table or indented JSON. Column
 * widths are minimums, and the two JSON forms differ in the case of their keys, so a change to
 * spacing or key names fails here.
 */
#include "provision/output.h"

#include <gtest/gtest.h>

namespace orvak::provision {
namespace {

// Columns are 20, 30 and 8 wide, each followed by a space. The second slot name has 30 characters:
// it is not cut, and the rest of its row moves 10 places right.
TEST(Output, ForgejoTableWithALongValue) {
    const std::vector<ForgejoResult> results{{"orvak-slot-1", "claude-kiv-1", "t1", true},
                                             {"a-slot-name-longer-than-twenty", "u", "t2", false}};
    EXPECT_EQ(renderForgejoResults(results, "table"),
              "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                  std::string(90, '-') +
                  "\n"
                  "orvak-slot-1         claude-kiv-1                   yes      t1\n"
                  "a-slot-name-longer-than-twenty u                              no       t2\n");
}

TEST(Output, ForgejoJsonEscapesMarkup) {
    EXPECT_EQ(renderForgejoResults({{"s<1>", "u&", "t", true}}, "json"),
              "[\n  {\n    \"Slot\": \"s\\u003c1\\u003e\",\n    \"Username\": \"u\\u0026\",\n"
              "    \"Token\": \"t\",\n    \"Created\": true\n  }\n]\n");
}

TEST(Output, MatrixTableAndJson) {
    const std::vector<MatrixResult> results{
        {"orvak-slot-1", "claude-kiv-1", "@claude-kiv-1:olma.internal", "mct_a", true}};
    // The mxid has 27 characters in a column of 45, so 18 spaces of padding and one separator
    // precede the token.
    EXPECT_EQ(renderMatrixResults(results, "shell"),
              "SLOT                 USERNAME             CREATED  MXID                         "
              "                 TOKEN\n" +
                  std::string(120, '-') +
                  "\norvak-slot-1         claude-kiv-1         yes      "
                  "@claude-kiv-1:olma.internal                   mct_a\n");
    EXPECT_EQ(renderMatrixResults(results, "json"),
              "[\n  {\n    \"slot\": \"orvak-slot-1\",\n    \"username\": \"claude-kiv-1\",\n"
              "    \"mxid\": \"@claude-kiv-1:olma.internal\",\n    \"token\": \"mct_a\",\n"
              "    \"created\": true\n  }\n]\n");
}

}  // namespace
}  // namespace orvak::provision
