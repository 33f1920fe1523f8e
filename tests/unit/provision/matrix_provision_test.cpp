// `matrix provision` with the fake kubectl playing MAS.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provision_harness.h"

namespace orvak::provision::test {
namespace {

class MatrixProvisionTest : public ProvisionTest {
protected:
    // A server name set in the developer's shell would change every mxid. With it cleared and no
    // --homeserver given, the tests can expect olma.internal.
    MatrixProvisionTest() { env_.unset("ORVAK_MATRIX_SERVER_NAME"); }

    // The user names the fake MAS saw, per subcommand, in call order.
    std::vector<std::string> masCalls() const {
        std::vector<std::string> lines;
        for (const auto& call : kubectl_.calls()) {
            // In the kubectl argument list, 0 to 4 are exec, -n, the namespace, the deployment and
            // "--", then come mas-cli and manage, so the subcommand is at index 7. The user name
            // is last for both subcommands.
            lines.push_back(call.args.at(7) + " " + call.args.back());
        }
        return lines;
    }
};

// The token the fake MAS issues for `user` in the call with process id `pid` is not known in
// advance; read it from the output instead.
std::string tokenOf(const std::string& out, const std::string& user) {
    // The search relies on the token following the first mention of the user, which holds for a
    // JSON entry and for a table row. A space, newline or quote ends the token, which covers both
    // formats. If the user or token is absent, substr throws std::out_of_range and the test fails
    // there.
    const auto line = out.find(user);
    const auto start = out.find("mct_", line);
    return out.substr(start, out.find_first_of(" \n\"", start) - start);
}

TEST_F(MatrixProvisionTest, SlotsAndDispatcherAreRegisteredIssuedAndSaved) {
    // This user exists beforehand, so slot 2 must report "created": false and still get a token.
    kubectl_.addMasUser("claude-kiv-2");
    // Slot 1 already has Forgejo members in the file. Saving has to merge the Matrix members into
    // that entry, not replace it.
    tmp_.writeFile("config/credentials.json",
                   R"({"orvak-slot-1":{"forgejo_token":"f1","forgejo_username":"claude-kiv-1"}})",
                   0600);
    const CommandRun run =
        runCommand({"matrix", "provision", "--operator", "kiv", "--slot", "orvak-slot-1", "--slot",
                    "orvak-slot-2", "--dispatcher", "--save", "--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string t1 = tokenOf(run.out, "claude-kiv-1");
    const std::string t2 = tokenOf(run.out, "claude-kiv-2");
    const std::string td = tokenOf(run.out, "claude-kiv-dispatcher");
    // With an operator, the user name joins "claude", the operator and the slot's number: kiv and
    // orvak-slot-1 give claude-kiv-1. Results follow the order of the slots on the command line,
    // with the dispatcher last.
    EXPECT_EQ(run.out,
              "[\n"
              "  {\n"
              "    \"slot\": \"orvak-slot-1\",\n"
              "    \"username\": \"claude-kiv-1\",\n"
              "    \"mxid\": \"@claude-kiv-1:olma.internal\",\n"
              "    \"token\": \"" +
                  t1 +
                  "\",\n"
                  "    \"created\": true\n"
                  "  },\n"
                  "  {\n"
                  "    \"slot\": \"orvak-slot-2\",\n"
                  "    \"username\": \"claude-kiv-2\",\n"
                  "    \"mxid\": \"@claude-kiv-2:olma.internal\",\n"
                  "    \"token\": \"" +
                  t2 +
                  "\",\n"
                  "    \"created\": false\n"
                  "  },\n"
                  "  {\n"
                  "    \"slot\": \"orvak-dispatcher\",\n"
                  "    \"username\": \"claude-kiv-dispatcher\",\n"
                  "    \"mxid\": \"@claude-kiv-dispatcher:olma.internal\",\n"
                  "    \"token\": \"" +
                  td +
                  "\",\n"
                  "    \"created\": true\n"
                  "  }\n"
                  "]\n");
    // Each user is registered and given a token before the next one starts. The token is requested
    // for claude-kiv-2 as well, although registering it only found an existing user.
    EXPECT_EQ(masCalls(), (std::vector<std::string>{
                              "register-user claude-kiv-1",
                              "issue-compatibility-token claude-kiv-1",
                              "register-user claude-kiv-2",
                              "issue-compatibility-token claude-kiv-2",
                              "register-user claude-kiv-dispatcher",
                              "issue-compatibility-token claude-kiv-dispatcher",
                          }));
    const auto calls = kubectl_.calls();
    // Index 11 is the value after --display-name in a register-user call. Calls alternate between
    // registering and issuing, so 0 and 4 are the registrations of slot 1 and the dispatcher. The
    // operator appears in upper case here, though user names keep it in lower case.
    EXPECT_EQ(calls[0].args.at(11), "Claude KIV-1");
    EXPECT_EQ(calls[4].args.at(11), "Claude KIV Dispatcher");
    for (const auto& call : calls) EXPECT_EQ(call.stdinText, "");

    // Entries in the file are sorted by key, so the dispatcher comes first here although it was
    // provisioned last.
    EXPECT_EQ(tmp_.readFile("config/credentials.json"),
              "{\n"
              "  \"orvak-dispatcher\": {\n"
              "    \"matrix_token\": \"" +
                  td +
                  "\",\n"
                  "    \"matrix_mxid\": \"@claude-kiv-dispatcher:olma.internal\"\n"
                  "  },\n"
                  "  \"orvak-slot-1\": {\n"
                  "    \"forgejo_token\": \"f1\",\n"
                  "    \"forgejo_username\": \"claude-kiv-1\",\n"
                  "    \"matrix_token\": \"" +
                  t1 +
                  "\",\n"
                  "    \"matrix_mxid\": \"@claude-kiv-1:olma.internal\"\n"
                  "  },\n"
                  "  \"orvak-slot-2\": {\n"
                  "    \"matrix_token\": \"" +
                  t2 +
                  "\",\n"
                  "    \"matrix_mxid\": \"@claude-kiv-2:olma.internal\"\n"
                  "  }\n"
                  "}\n");
}

TEST_F(MatrixProvisionTest, TheTableAndTheServerName) {
    struct Case {
        std::string homeserver;
        std::string mxid;
    };
    for (const Case& c :
         {Case{"https://chat.example.org", "@orvak-slot-4-bot:chat.example.org"},
          Case{"http://chat.example.org:8448/", "@orvak-slot-4-bot:chat.example.org:8448/"},
          Case{"https://http://x", "@orvak-slot-4-bot:x"}}) {
        const CommandRun run = runCommand({"matrix", "provision", "--slot", "orvak-slot-4",
                                           "--homeserver", c.homeserver, "--format", "shell"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string token = tokenOf(run.out, "orvak-slot-4-bot");
        // The three runs share one slot and so one user: only the first creates it, and the later
        // ones print "no ". The mxid column is 45 wide plus a space; the first mxid has 34
        // characters and gets 11 spaces of padding.
        EXPECT_EQ(run.out,
                  "SLOT                 USERNAME             CREATED  MXID                     "
                  "                     TOKEN\n" +
                      std::string(120, '-') + "\n" + "orvak-slot-4         orvak-slot-4-bot     " +
                      (c.homeserver == "https://chat.example.org" ? "yes" : "no ") + "      " +
                      c.mxid + std::string(c.mxid.size() < 45 ? 45 - c.mxid.size() : 0, ' ') + " " +
                      token + "\n");
    }
    EXPECT_EQ(kubectl_.calls().at(0).args.at(11), "Claude (orvak-slot-4)");
}

TEST_F(MatrixProvisionTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Case& c : {
             Case{{"matrix", "provision"}, "at least one --slot or --dispatcher is required"},
             Case{{"matrix", "provision", "--dispatcher", "--slot", "s"},
                  "--dispatcher requires --operator"},
             Case{{"matrix", "provision", "--slot=--admin"},
                  "invalid --slot \"--admin\": a slot name is 1 to 63 letters, digits, '-', "
                  "'_' and '.', not starting with '-' or '.'"},
             Case{{"matrix", "provision", "--slot=s", "--operator=-x"},
                  "invalid --operator \"-x\": a login is 1 to 40 lower-case letters, digits, "
                  "'-', '_' and '.', starting with a letter or digit"},
             Case{{"matrix", "provision", "--slot=s", "--namespace=-n"},
                  "invalid --namespace \"-n\": a Kubernetes name here is 1 to 63 lower-case "
                  "letters, digits and '-', starting and ending with a letter or digit"},
         }) {
        const CommandRun run = runCommand(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(errorMessage(run), c.message);
    }
    // Checked once after the loop, this covers all the cases: a rejected argument must not leave a
    // half-provisioned user behind.
    EXPECT_TRUE(kubectl_.calls().empty());
}

TEST_F(MatrixProvisionTest, FailuresNestAndLeaveTheFileAsItWas) {
    // This JSON is compact, while a save writes indented text. Comparing the raw text therefore
    // catches even a rewrite that keeps the same content.
    const std::string before = R"({"keep":{"matrix_token":"mct_old"}})";
    tmp_.writeFile("config/credentials.json", before, 0600);
    struct Case {
        std::string subcommand;
        std::string snippet;
        std::vector<std::string> args;
        std::string message;
    };
    // Each layer puts its own context in front of the message: the slot or dispatcher, then the
    // step with the user name, then the MAS subcommand. The second case registers successfully
    // first, so it also shows that a failure halfway through saves nothing.
    for (const Case& c : {
             Case{"register-user",
                  "echo 'Error: database is locked' >&2; exit 1",
                  {"--operator", "kiv", "--slot", "orvak-slot-1"},
                  "slot orvak-slot-1: register \"claude-kiv-1\": register-user \"claude-kiv-1\": "
                  "exit status 1\nError: database is locked"},
             Case{"issue-compatibility-token",
                  "echo done; exit 0",
                  {"--operator", "kiv", "--dispatcher"},
                  "dispatcher: issue token for \"claude-kiv-dispatcher\": "
                  "issue-compatibility-token \"claude-kiv-dispatcher\": no mct_ token in "
                  "output:\ndone"},
         }) {
        kubectl_.onMas(c.subcommand, c.snippet);
        std::vector<std::string> args{"matrix", "provision", "--save"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandRun run = runCommand(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(errorMessage(run), c.message);
        EXPECT_EQ(tmp_.readFile("config/credentials.json"), before);
        // The shell no-op replaces the failing snippet. Otherwise register-user would still fail
        // in the second case, which has to get past registration to reach the token step.
        kubectl_.onMas(c.subcommand, ":");
    }
}

TEST_F(MatrixProvisionTest, WithoutKubectlTheFirstRegistrationFails) {
    env_.set("PATH", tmp_.file("nothing-here"));
    const CommandRun run = runCommand({"matrix", "provision", "--slot", "s-1"});
    EXPECT_EQ(run.status, 1);
    // The message ends in a newline because status and output are joined by one, and the output is
    // empty when kubectl never started.
    EXPECT_EQ(errorMessage(run),
              "slot s-1: register \"s-1-bot\": register-user \"s-1-bot\": exec: \"kubectl\": "
              "executable file not found in $PATH\n");
}

}  // namespace
}  // namespace orvak::provision::test
