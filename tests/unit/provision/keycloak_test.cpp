// `keycloak add-user`: the script's quoting, checked by a real shell through the fake kubectl.

#include "provision/keycloak.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "provision_harness.h"
#include "sys/process.h"

namespace orvak::provision::test {
namespace {

const std::vector<std::string>& awkwardValues() {
    static const std::vector<std::string> values{
        "",
        "plain@example.org",
        "o'brien@example.org",
        "''",
        "$HOME",
        "${KEYCLOAK_ADMIN_PASSWORD}",
        "`touch CANARY`",
        "$(touch CANARY)",
        "a\nb",
        "a b\tc",
        "\\'\\",
        "\"; touch CANARY; \"",
        "';touch CANARY;'",
        "*",
        "-s enabled=false",
        "ünïcödé",
    };
    return values;
}

TEST(ShellQuote, Table) {
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("abc"), "'abc'");
    EXPECT_EQ(shellQuote("o'brien"), "'o'\\''brien'");
    EXPECT_EQ(shellQuote("$x `y`"), "'$x `y`'");
}

TEST(ShellQuote, AShellReadsEveryValueBackUnchanged) {
    for (const std::string& value : awkwardValues()) {
        auto run = sys::runProgram("sh", {"-c", "printf '%s' " + shellQuote(value)});
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_EQ(run->out, value);
    }
}

TEST(KeycloakScript, LogsInThenCreatesTheUser) {
    EXPECT_EQ(keycloakScript({"a@b.c", "", "", "kube"}),
              "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
              "--server http://localhost:8080 --realm master --user keycloak --password "
              "\"$KEYCLOAK_ADMIN_PASSWORD\" && /opt/bitnami/keycloak/bin/kcadm.sh create users "
              "--config /tmp/kcadm.config -r 'kube' -s email='a@b.c' -s username='a@b.c' -s "
              "enabled=true -s emailVerified=true -s firstName='' -s lastName=''");
    EXPECT_EQ(keycloakKubectlArgs("ns 1", "pod/keycloak-0", {"e", "f", "l", "r"}).at(0), "-n");
    const auto args = keycloakKubectlArgs("ns 1", "pod/keycloak-0", {"e", "f", "l", "r"});
    EXPECT_EQ(
        std::vector<std::string>(args.begin(), args.end() - 1),
        (std::vector<std::string>{"-n", "ns 1", "exec", "pod/keycloak-0", "--", "bash", "-c"}));
}

class KeycloakAddUserTest : public ProvisionTest {
protected:
    // The arguments the admin tool's create command received.
    std::vector<std::string> expectedCreate(const std::string& email, const std::string& first,
                                            const std::string& last, const std::string& realm) {
        return {"create",   "users",
                "--config", "/tmp/kcadm.config",
                "-r",       realm,
                "-s",       "email=" + email,
                "-s",       "username=" + email,
                "-s",       "enabled=true",
                "-s",       "emailVerified=true",
                "-s",       "firstName=" + first,
                "-s",       "lastName=" + last};
    }

    std::string withCanary(std::string value) const {
        for (auto at = value.find("CANARY"); at != std::string::npos; at = value.find("CANARY")) {
            value.replace(at, 6, kubectl_.canaryPath());
        }
        return value;
    }
};

TEST_F(KeycloakAddUserTest, EveryNameReachesTheToolUnchangedAndRunsNothing) {
    for (const std::string& raw : awkwardValues()) {
        const std::string value = withCanary(raw);
        const CommandRun run =
            runCommand({"keycloak", "add-user", "--email=jane.o'brien+x@example.org",
                        "--first-name=" + value, "--last-name=" + value, "--realm=My_Realm.1"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "user jane.o'brien+x@example.org created in realm My_Realm.1\n");
        const auto kcadm = kubectl_.kcadmCalls();
        ASSERT_EQ(kcadm.size(), 2u) << value;
        EXPECT_EQ(kcadm[1],
                  expectedCreate("jane.o'brien+x@example.org", value, value, "My_Realm.1"));
        EXPECT_FALSE(std::filesystem::exists(kubectl_.canaryPath())) << value;
    }
}

TEST_F(KeycloakAddUserTest, ValuesThatCouldBeReadAsOptionsAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> flags;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--email=-s@x"},
         "invalid --email \"-s@x\": an e-mail address has one '@' with a name "
         "before it and a domain after it, no spaces or control characters, "
         "and does not start with '-'"},
        {{"--email=a b@x"}, "invalid --email \"a b@x\""},
        {{"--email=a@b", "--realm=-s enabled=false"}, "invalid --realm \"-s enabled=false\""},
        {{"--email=a@b", "--namespace=--all-namespaces"},
         "invalid --namespace \"--all-namespaces\""},
        {{"--email=a@b", "--workload=-it"}, "invalid --workload \"-it\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"keycloak", "add-user"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const CommandRun run = runCommand(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(errorMessage(run).rfind(c.message, 0), 0U) << errorMessage(run);
    }
    EXPECT_TRUE(kubectl_.calls().empty());
}

TEST_F(KeycloakAddUserTest, LogsInWithTheWorkloadsPasswordThenCreates) {
    const CommandRun run = runCommand({"keycloak", "add-user", "--email", "jane@example.org"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto calls = kubectl_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 7),
              (std::vector<std::string>{"-n", "authentication", "exec", "statefulset/keycloak",
                                        "--", "bash", "-c"}));
    EXPECT_EQ(calls[0].stdinText, "");
    const auto kcadm = kubectl_.kcadmCalls();
    ASSERT_EQ(kcadm.size(), 2u);
    EXPECT_EQ(kcadm[0], (std::vector<std::string>{
                            "config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                            "http://localhost:8080", "--realm", "master", "--user", "keycloak",
                            "--password", testing::FakeKubectl::kAdminPassword}));
    EXPECT_EQ(kcadm[1], expectedCreate("jane@example.org", "", "", "kube"));
}

TEST_F(KeycloakAddUserTest, TheWorkloadAndNamespaceAreSeparateArguments) {
    const CommandRun run = runCommand({"keycloak", "add-user", "--email", "a@b", "--namespace",
                                       "auth-ns", "--workload", "pod/keycloak-0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto args = kubectl_.calls().at(0).args;
    EXPECT_EQ(args.at(1), "auth-ns");
    EXPECT_EQ(args.at(3), "pod/keycloak-0");
}

TEST_F(KeycloakAddUserTest, AFailedLoginStopsBeforeTheCreate) {
    kubectl_.failKeycloakLogin();
    const CommandRun run = runCommand({"keycloak", "add-user", "--email", "a@b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(errorMessage(run), "kubectl exec failed: exit status 1");
    EXPECT_EQ(kubectl_.kcadmCalls().size(), 1u);
}

TEST_F(KeycloakAddUserTest, WithoutEmailNothingRuns) {
    const CommandRun run = runCommand({"keycloak", "add-user", "--first-name", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(errorMessage(run), "--email is required");
    EXPECT_TRUE(kubectl_.calls().empty());

    env_.set("PATH", tmp_.file("nothing-here"));
    const CommandRun missing = runCommand({"keycloak", "add-user", "--email", "a@b"});
    EXPECT_EQ(errorMessage(missing),
              "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orvak::provision::test
