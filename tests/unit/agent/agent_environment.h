#pragma once
// Runs the `agent` command family in process, from a chosen working directory, with its output
// captured.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/commands.h"
#include "cli/command.h"
#include "cli/command_spec.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::agent::test {

/// The outcome of one command line.
struct RunResult {
    int exitCode = 0;
    std::string out;
    std::string err;
};

/// Fixture: a temporary directory as working directory (PWD following), restored afterwards.
class AgentCommandTest : public ::testing::Test {
protected:
    AgentCommandTest() {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            throw std::runtime_error("getcwd failed");
        }
        previous_ = buffer;
        env_.set("HOME", tmp_.file("home"));
        enter("outside");
    }
    ~AgentCommandTest() override {
        if (::chdir(previous_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << previous_;
        }
    }

    /// Makes `relative` (created inside the temporary directory) the working directory.
    std::string enter(const std::string& relative) {
        const std::string dir = tmp_.file(relative);
        std::filesystem::create_directories(dir);
        if (::chdir(dir.c_str()) != 0) {
            throw std::runtime_error("chdir " + dir + " failed");
        }
        env_.set("PWD", dir);
        return dir;
    }

    /// A root holding only the agent family's commands.
    static std::unique_ptr<cli::Command> agentTree() {
        auto tree = cli::buildCommandTree(cli::group("", "orvak", "OLMA orvak monorepo toolkit"),
                                          commands());
        if (!tree) throw std::runtime_error(tree.error().message());
        return std::move(*tree);
    }

    /// Runs `orvak <args>` on a freshly built tree.
    static RunResult run(const std::vector<std::string>& args) {
        const auto root = agentTree();
        std::ostringstream out;
        std::ostringstream err;
        const int code = cli::execute(*root, args, out, err);
        return RunResult{code, out.str(), err.str()};
    }

    orvak::testing::TempDir tmp_;
    orvak::testing::ScopedEnv env_;

private:
    std::string previous_;
};

}  // namespace orvak::agent::test
