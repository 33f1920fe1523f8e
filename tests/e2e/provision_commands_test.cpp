// The built program's provisioning commands end to end: a fake forge over HTTPS, a fake kubectl
// on PATH playing MAS and the Keycloak admin tool, and the real credentials file.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvak_run.h"
#include "support/child_process.h"
#include "support/fake_forgejo_admin.h"
#include "support/fake_kubectl.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/files.h"

namespace orvak {
namespace {

using testing::CommandResult;

// Runs the provisioning commands against a fake forge and a fake kubectl, then compares three
// things: what was printed, what the fakes were asked to do, and what ended up in the credentials
// file. options() ties them together by pointing HOME, PATH, the certificate file and the admin
// token at the fixture's own parts. Most tests go through run(), which waits for the program; the
// concurrency test starts processes itself with the same options, so that they overlap on one
// credentials file.
constexpr const char* kAdminToken = "e2e-admin-token";

class ProvisionE2E : public ::testing::Test {
protected:
    ProvisionE2E() : forge_(ca_, kAdminToken) {}

    testing::ChildOptions options() const {
        testing::ChildOptions options;
        options.cwd = tmp_.path();
        // PATH comes from the fake kubectl, so that orvak finds it by name. The token is the one
        // forge_ was built with.
        options.env = {{"HOME", tmp_.file("home")},
                       {"PATH", kubectl_.searchPath()},
                       {"SSL_CERT_FILE", ca_.caPath()},
                       {"FORGEJO_TOKEN", kAdminToken}};
        // The two ORVAK domain variables could change the addresses and Matrix ids expected below,
        // and a credentials path from outside would move the file the tests read.
        options.unsetEnv = {"ORVAK_CREDENTIALS_PATH",
                            "SSL_CERT_DIR",
                            "HTTPS_PROXY",
                            "https_proxy",
                            "ORVAK_BOT_EMAIL_DOMAIN",
                            "ORVAK_MATRIX_SERVER_NAME"};
        return options;
    }

    CommandResult run(const std::vector<std::string>& args) const {
        return e2e::runOrvak(args, options());
    }

    std::string credentialsPath() const { return tmp_.file("home/.config/orvak/credentials.json"); }

    // Reads the file afresh on each call, so call it after the runs whose result is wanted. A file
    // that is not valid JSON throws and fails the test.
    nlohmann::json credentials() const {
        return nlohmann::json::parse(tmp_.readFile("home/.config/orvak/credentials.json"));
    }

    testing::TempDir tmp_;
    // Must be declared before forge_, whose constructor takes it.
    testing::TestCa ca_;
    testing::FakeKubectl kubectl_;
    testing::FakeForgejoAdmin forge_;
};

TEST_F(ProvisionE2E, ForgejoProvisionPrintsSlotTokenLinesAndSavesThem) {
    forge_.addRepo("dorvel/orvak");
    const CommandResult result =
        run({"forgejo", "provision", "--host", forge_.host(), "--operator", "kiv", "--slot",
             "orvak-slot-1", "--repo", "dorvel/orvak", "--save", "--format", "shell"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(forge_.issuedTokens().size(), 1u);
    // The token is not known beforehand; it is taken from the forge and then expected in the
    // output and in the file.
    const std::string token = forge_.issuedTokens()[0];
    EXPECT_EQ(result.out, "--slot-token orvak-slot-1=" + token + "\n");
    EXPECT_EQ(result.err, "");
    // The name is made of the operator and the slot's number: "kiv" and "orvak-slot-1" give
    // claude-kiv-1.
    EXPECT_EQ(forge_.user("claude-kiv-1")->email, "claude-kiv-1@bots.olma.internal");
    EXPECT_EQ(forge_.collaborators("dorvel/orvak"), std::set<std::string>{"claude-kiv-1"});
    // Compares the whole file, so an extra slot or field fails as well.
    EXPECT_EQ(credentials(), nlohmann::json::parse(R"({"orvak-slot-1":{"forgejo_token":")" + token +
                                                   R"(","forgejo_username":"claude-kiv-1"}})"));
    // value_or(0) turns a mode that cannot be read into a failed comparison.
    EXPECT_EQ(sys::fileMode(tmp_.file("home/.config/orvak")).value_or(0), 0700u);
    EXPECT_EQ(sys::fileMode(credentialsPath()).value_or(0), 0600u);
}

TEST_F(ProvisionE2E, MatrixProvisionRegistersIssuesAndSaves) {
    const CommandResult result = run({"matrix", "provision", "--operator", "kiv", "--slot",
                                      "orvak-slot-2", "--dispatcher", "--save"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const nlohmann::json saved = credentials();
    const std::string slotToken = saved["orvak-slot-2"]["matrix_token"];
    const std::string dispatcherToken = saved["orvak-dispatcher"]["matrix_token"];
    // The token carries the account's name with underscores, which shows that the slot was saved
    // with its own token and not the dispatcher's.
    EXPECT_EQ(slotToken.rfind("mct_claude_kiv_2_", 0), 0u) << slotToken;
    EXPECT_EQ(saved["orvak-dispatcher"]["matrix_mxid"], "@claude-kiv-dispatcher:olma.internal");
    // The spaces are part of the check: they pin the column widths of the table.
    EXPECT_NE(result.out.find("orvak-slot-2         claude-kiv-2         yes      "
                              "@claude-kiv-2:olma.internal                   " +
                              slotToken + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(dispatcherToken), std::string::npos);
    // Two accounts, the slot's and the dispatcher's, take four kubectl calls in all.
    ASSERT_EQ(kubectl_.calls().size(), 4u);
}

TEST_F(ProvisionE2E, MirrorRepo) {
    const CommandResult result = run({"forgejo", "mirror-repo", "https://github.com/a/b.git",
                                      "--host", forge_.host(), "--owner", "mirrors"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The mirror is named after the last part of the URL without .git, so b.git becomes b under
    // the owner given.
    EXPECT_EQ(result.out,
              "Mirrored: https://forge.test/mirrors/b\n"
              "Add to sourcebot configmap: \"dorvel/b\"\n");
}

TEST_F(ProvisionE2E, KeycloakAddUserShowsTheToolsOutputThenItsOwnLine) {
    // A quote, a command substitution and backticks: if a shell on the way to the admin tool
    // expanded them, the arguments checked below would differ.
    const CommandResult result = run({"keycloak", "add-user", "--email", "o'brien@example.org",
                                      "--first-name", "$(id)", "--last-name", "`id`"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "kcadm config done\nkcadm create done\n"
              "user o'brien@example.org created in realm kube\n");
    const auto kcadm = kubectl_.kcadmCalls();
    // The first call logs in, the second creates the user.
    ASSERT_EQ(kcadm.size(), 2u);
    // Positions count from 0 in the tool's argument list, so adding or moving an option in the
    // command means changing these numbers.
    EXPECT_EQ(kcadm[1].at(7), "email=o'brien@example.org");
    EXPECT_EQ(kcadm[1].at(15), "firstName=$(id)");
    EXPECT_EQ(kcadm[1].at(17), "lastName=`id`");

    // Stays in force for later runs, so the successful case has to come first.
    kubectl_.failKeycloakLogin();
    const CommandResult failed = run({"keycloak", "add-user", "--email", "a@b"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("Invalid user credentials"), std::string::npos) << failed.err;
    // 36 is the length of the expected ending, both newlines included; change the two together.
    EXPECT_EQ(failed.err.substr(failed.err.size() - 36), "\nkubectl exec failed: exit status 1\n");
}

// Forge and chat runs for the same slots at the same time: every field of every slot survives,
// next to an entry that was there before, and the file keeps its mode.
TEST_F(ProvisionE2E, ConcurrentRunsLoseNoEntry) {
    std::filesystem::create_directories(tmp_.file("home/.config/orvak"));
    // 0640 differs from the 0600 of a newly created file, so the mode check at the end can tell a
    // kept mode from a default one.
    tmp_.writeFile("home/.config/orvak/credentials.json",
                   R"({"orvak-slot-9":{"forgejo_token":"kept"}})", 0640);
    constexpr int kSlots = 3;
    std::vector<std::unique_ptr<testing::ChildProcess>> children;
    for (int n = 1; n <= kSlots; ++n) {
        const std::string slot = "orvak-slot-" + std::to_string(n);
        // Both commands write to the same slot's entry, so the runs compete within an entry as
        // well as for the file.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"forgejo", "provision", "--host", forge_.host(), "--slot",
                                       slot, "--save"},
              std::vector<std::string>{"matrix", "provision", "--slot", slot, "--save"}}) {
            // Only started here, and waited for in a later loop; waiting at once would run the six
            // processes one after another and test nothing.
            auto child = testing::ChildProcess::start(ORVAK_BINARY, args, options());
            ASSERT_TRUE(child) << child.error().message();
            children.push_back(std::move(*child));
        }
    }
    for (auto& child : children) {
        const auto status = child->wait(std::chrono::seconds(30));
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << child->readStderr();
    }
    const nlohmann::json saved = credentials();
    // Three new slots and the one written beforehand make 4.
    EXPECT_EQ(saved.size(), static_cast<std::size_t>(kSlots + 1)) << saved.dump();
    EXPECT_EQ(saved["orvak-slot-9"], nlohmann::json::parse(R"({"forgejo_token":"kept"})"));
    for (int n = 1; n <= kSlots; ++n) {
        const nlohmann::json& record = saved["orvak-slot-" + std::to_string(n)];
        // Two fields from the forge (token and user name) and two from Matrix (token and id). An
        // update that overwrote the other command's work would leave fewer.
        EXPECT_EQ(record.size(), 4u) << record.dump();
        // Without --operator the account is named after the whole slot, as in orvak-slot-1-bot.
        EXPECT_EQ(record["forgejo_username"], "orvak-slot-" + std::to_string(n) + "-bot");
    }
    EXPECT_EQ(sys::fileMode(credentialsPath()).value_or(0), 0640u);
    // The lock is a file of its own beside the credentials, and it remains after the last run.
    EXPECT_TRUE(std::filesystem::exists(credentialsPath() + ".lock"));
}

}  // namespace
}  // namespace orvak
