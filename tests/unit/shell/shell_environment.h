#pragma once
// A clean environment for shell tests: HOME in a private directory, the variables the module
// reads cleared, and the working directory moved into the directory and restored afterwards.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::shell::test {

/// Changes the process's working directory for the object's lifetime (and PWD with it).
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            throw std::runtime_error("getcwd failed");
        }
        previous_ = buffer;
        enter(dir);
    }
    ~ScopedCwd() {
        if (::chdir(previous_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << previous_;
        }
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

    /// Moves to `dir` and points PWD at it.
    void enter(const std::string& dir) {
        if (::chdir(dir.c_str()) != 0) {
            throw std::runtime_error("chdir " + dir + " failed");
        }
        pwd_.set("PWD", dir);
    }

private:
    std::string previous_;
    testing::ScopedEnv pwd_;
};

/// Fixture: a private HOME, no token or path variables, the working directory inside the temporary
/// directory (which is not a slot worktree).
class ShellEnvironment : public ::testing::Test {
protected:
    ShellEnvironment() : cwd_(tmp_.path()) {
        env_.set("HOME", tmp_.file("home"));
        for (const char* name : {"ORVAK_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN",
                                 "MATRIX_BOT_TOKEN", "ORVAK_ADVERTISE_ADDR"}) {
            env_.unset(name);
        }
    }

    /// The private HOME directory (not created until something is written there).
    std::string home() const { return tmp_.file("home"); }
    /// Makes `relative` (a directory inside the temporary directory) the working directory.
    std::string enter(const std::string& relative) {
        const std::string dir = tmp_.file(relative);
        std::filesystem::create_directories(dir);
        cwd_.enter(dir);
        return dir;
    }

    orvak::testing::TempDir tmp_;
    orvak::testing::ScopedEnv env_;
    ScopedCwd cwd_;
};

}  // namespace orvak::shell::test
