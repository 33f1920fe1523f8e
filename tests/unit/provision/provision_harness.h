#pragma once
// Runs the provisioning commands in-process against a fake forge (HTTPS on loopback) and a fake
// kubectl on PATH, with a private credentials file.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/command_spec.h"
#include "provision/commands.h"
#include "support/fake_forgejo_admin.h"
#include "support/fake_kubectl.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orvak::provision::test {

/// The admin token the fake forge accepts.
inline constexpr const char* kAdminToken = "admin-secret-token";

/// What a command run printed and returned.
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

/// A root holding only this module's commands, run on `args`.
inline CommandRun runCommand(const std::vector<std::string>& args) {
    std::vector<cli::CommandSpec> commands = forgejoProvisionCommands();
    cli::append(commands, mirrorRepoCommands());
    cli::append(commands, keycloakCommands());
    cli::append(commands, matrixProvisionCommands());
    auto root = cli::buildCommandTree(cli::group("", "orvak", "test root"), std::move(commands));
    CommandRun run;
    if (!root) {
        run.status = 1;
        run.err = root.error().message();
        return run;
    }
    std::ostringstream out;
    std::ostringstream err;
    run.status = cli::execute(**root, args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

/// The error message of a failed run: what follows "Error: " up to the usage text.
inline std::string errorMessage(const CommandRun& run) {
    const std::string prefix = "Error: ";
    if (run.err.rfind(prefix, 0) != 0) return "(no error in: " + run.err + ")";
    const auto usage = run.err.find("\nUsage:");
    return run.err.substr(prefix.size(),
                          usage == std::string::npos ? std::string::npos : usage - prefix.size());
}

/// Fixture: the fakes, a clean environment and a credentials path in a private directory.
class ProvisionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = std::make_unique<testing::TestCa>(); }
    static void TearDownTestSuite() { ca_.reset(); }

    ProvisionTest() : forge_(*ca_, kAdminToken) {
        env_.set("HOME", tmp_.file("home"))
            .set("PATH", kubectl_.searchPath())
            .set("SSL_CERT_FILE", ca_->caPath())
            .set("ORVAK_CREDENTIALS_PATH", credentialsPath())
            .unset("FORGEJO_TOKEN")
            .unset("SSL_CERT_DIR")
            .unset("HTTPS_PROXY")
            .unset("https_proxy");
    }

    std::string credentialsPath() const { return tmp_.file("config/credentials.json"); }

    static std::unique_ptr<testing::TestCa> ca_;  // one CA for the suite: generating is slow
    testing::TempDir tmp_;
    testing::FakeKubectl kubectl_;
    testing::FakeForgejoAdmin forge_;
    testing::ScopedEnv env_;
};

inline std::unique_ptr<testing::TestCa> ProvisionTest::ca_;

}  // namespace orvak::provision::test
