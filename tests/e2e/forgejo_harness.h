#pragma once
// The built program run against the fake Forgejo API, from real git checkouts in a temporary
// directory.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/orvak_run.h"
#include "support/child_process.h"
#include "support/fake_forgejo_api.h"
#include "support/temp_dir.h"

namespace orvak {

class ForgejoE2E : public ::testing::Test {
protected:
    // Runs `git args` in `dir`; fails the test when git does.
    void git(const std::string& dir, const std::vector<std::string>& args) {
        std::vector<std::string> full = {"-C", dir};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = testing::runCommand("git", full, gitOptions());
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // A git checkout at `relative` whose origin is `remote` (none when empty), on `branch`.
    std::string checkout(const std::string& relative, const std::string& remote,
                         const std::string& branch = "main") {
        const std::string dir = tmp_.file(relative);
        std::filesystem::create_directories(dir);
        git(dir, {"init", "-q", "."});
        git(dir, {"checkout", "-q", "-b", branch});
        if (!remote.empty()) git(dir, {"remote", "add", "origin", remote});
        return dir;
    }

    std::string plainDir(const std::string& relative) {
        const std::string dir = tmp_.file(relative);
        std::filesystem::create_directories(dir);
        return dir;
    }

    testing::ChildOptions gitOptions() const {
        testing::ChildOptions options;
        options.env = {{"HOME", tmp_.file("home")}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        return options;
    }

    // Runs orvak in `dir` with the forge's CA trusted and FORGEJO_TOKEN set to its token.
    testing::CommandResult run(const std::string& dir, const std::vector<std::string>& args,
                               std::optional<std::string> input = std::nullopt) {
        testing::ChildOptions options = gitOptions();
        options.cwd = dir;
        options.env.emplace_back("PWD", dir);
        options.env.emplace_back("GIT_CEILING_DIRECTORIES", tmp_.path());
        auto setDefault = [&](const std::string& name, const std::string& value) {
            for (const auto& extra : extraEnv_)
                if (extra.first == name) return;
            options.env.emplace_back(name, value);
        };
        options.env.insert(options.env.end(), extraEnv_.begin(), extraEnv_.end());
        setDefault("SSL_CERT_FILE", forge_.caPath());
        if (!unsetToken_) setDefault("FORGEJO_TOKEN", "tok");
        options.unsetEnv = {"ORVAK_CREDENTIALS_PATH",
                            "SSL_CERT_DIR",
                            "HTTPS_PROXY",
                            "https_proxy",
                            "HTTP_PROXY",
                            "http_proxy",
                            "ORVAK_FORGEJO_HOST",
                            "ORVAK_FORGEJO_URL",
                            "NO_COLOR"};
        if (unsetToken_) options.unsetEnv.push_back("FORGEJO_TOKEN");
        options.stdinText = std::move(input);
        testing::CommandResult result = testing::runCommand(ORVAK_BINARY, args, options);
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // `args` followed by --host and the fake's address.
    std::vector<std::string> at(std::vector<std::string> args) const {
        args.insert(args.end(), {"--host", forge_.host()});
        return args;
    }

    // A failed run: "Error: <message>", the usage, the message again; exit status 1.
    static void expectFailure(const testing::CommandResult& result, const std::string& message,
                              const std::string& out = "") {
        e2e::expectFailure(result, message, out);
    }

    // The message of a failed run (the last line of standard error).
    static std::string lastLine(const std::string& text) {
        std::string trimmed = text;
        if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        return trimmed.substr(trimmed.rfind('\n') + 1);
    }

    testing::TempDir tmp_;
    testing::FakeForgejoApi forge_{"tok"};
    std::vector<std::pair<std::string, std::string>> extraEnv_;
    bool unsetToken_ = false;
};

}  // namespace orvak
