#pragma once
// Running the built orvak in end-to-end tests, and how a failed run must read.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvak::e2e {

/// Options that run orvak in `relative` under `tmp` (created here), given as both working
/// directory and PWD, with HOME at `tmp`/home.
inline testing::ChildOptions optionsIn(const testing::TempDir& tmp, const std::string& relative) {
    const std::string dir = tmp.file(relative);
    std::filesystem::create_directories(dir);
    testing::ChildOptions options;
    options.cwd = dir;
    options.env = {{"HOME", tmp.file("home")}, {"PWD", dir}};
    return options;
}

/// Runs the built orvak with `options`; a run that outlives runCommand's bound fails the test.
inline testing::CommandResult runOrvak(const std::vector<std::string>& args,
                                       const testing::ChildOptions& options) {
    testing::CommandResult result = testing::runCommand(ORVAK_BINARY, args, options);
    EXPECT_FALSE(result.timedOut);
    return result;
}

/// A failed run: "Error: <message>", the usage and the message again on standard error, exit
/// status 1, and `out` (nothing by default) on standard output.
inline void expectFailure(const testing::CommandResult& result, const std::string& message,
                          const std::string& out = "") {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err.rfind("Error: " + message + "\nUsage:\n", 0), 0u) << result.err;
    const std::string tail = "\n" + message + "\n";
    ASSERT_GE(result.err.size(), tail.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
}

}  // namespace orvak::e2e
