// `forgejo provision` against a fake forge over HTTPS.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provision/password.h"
#include "provision_harness.h"
#include "sys/files.h"

namespace orvak::provision::test {
namespace {

using testing::FakeResponse;
using testing::RecordedRequest;

bool isGeneratedPassword(const std::string& password) {
    return password.size() == kPasswordLength &&
           password.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

class ForgejoProvisionTest : public ProvisionTest {
protected:
    ForgejoProvisionTest() { env_.unset("ORVAK_BOT_EMAIL_DOMAIN").unset("ORVAK_FORGEJO_HOST"); }

    // A run with the admin token in a private file, as documented setups give it.
    CommandRun provision(std::vector<std::string> extra) {
        std::vector<std::string> args{"forgejo",     "provision",          "--host",
                                      forge_.host(), "--admin-token-file", adminTokenFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runCommand(args);
    }

    // The admin token, followed by a newline, in a file only its owner may read.
    std::string adminTokenFile() const {
        return tmp_.writeFile("admin-token", std::string(kAdminToken) + "\n", 0600);
    }

    std::vector<std::string> requestLines() {
        std::vector<std::string> lines;
        for (const RecordedRequest& request : forge_.server().requests()) {
            lines.push_back(request.method + " " + request.target);
        }
        return lines;
    }
};

TEST_F(ForgejoProvisionTest, CreatesAccountsIssuesTokensGrantsAndSaves) {
    forge_.addRepo("dorvel/orvak");
    const CommandRun run = provision({"--operator", "kiv", "--slot", "orvak-slot-1", "--slot",
                                      "orvak-slot-2", "--repo", "dorvel/orvak", "--save"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const auto tokens = forge_.issuedTokens();
    ASSERT_EQ(tokens.size(), 2u);
    const std::string line(90, '-');
    EXPECT_EQ(run.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                           line +
                           "\n"
                           "orvak-slot-1         claude-kiv-1                   yes      " +
                           tokens[0] +
                           "\n"
                           "orvak-slot-2         claude-kiv-2                   yes      " +
                           tokens[1] + "\n");

    for (const std::string login : {"claude-kiv-1", "claude-kiv-2"}) {
        const auto user = forge_.user(login);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->email, login + "@bots.olma.internal");
        EXPECT_TRUE(isGeneratedPassword(user->password)) << user->password.size();
        EXPECT_EQ(run.out.find(user->password), std::string::npos);
    }
    EXPECT_NE(forge_.user("claude-kiv-1")->password, forge_.user("claude-kiv-2")->password);
    EXPECT_EQ(forge_.collaborators("dorvel/orvak"),
              (std::set<std::string>{"claude-kiv-1", "claude-kiv-2"}));

    EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                  "GET /api/v1/users/claude-kiv-1",
                                  "POST /api/v1/admin/users",
                                  "PATCH /api/v1/admin/users/claude-kiv-1",
                                  "POST /api/v1/users/claude-kiv-1/tokens",
                                  "PUT /api/v1/repos/dorvel/orvak/collaborators/claude-kiv-1",
                                  "GET /api/v1/users/claude-kiv-2",
                                  "POST /api/v1/admin/users",
                                  "PATCH /api/v1/admin/users/claude-kiv-2",
                                  "POST /api/v1/users/claude-kiv-2/tokens",
                                  "PUT /api/v1/repos/dorvel/orvak/collaborators/claude-kiv-2",
                              }));
    const auto requests = forge_.server().requests();
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.header("Content-Type"), "application/json") << request.target;
        EXPECT_EQ(request.header("Accept"), "application/json") << request.target;
    }
    // The creation password is replaced at once; bodies carry their keys in byte order.
    const auto create = nlohmann::json::parse(requests[1].body);
    EXPECT_NE(create["password"], forge_.user("claude-kiv-1")->password);
    EXPECT_TRUE(isGeneratedPassword(create["password"].get<std::string>()));
    EXPECT_EQ(requests[1].body.substr(0, requests[1].body.find(",\"password\"")),
              R"({"email":"claude-kiv-1@bots.olma.internal","login_name":"claude-kiv-1",)"
              R"("must_change_password":false)");
    EXPECT_EQ(requests[1].body.substr(requests[1].body.find(",\"send_notify\"")),
              R"(,"send_notify":false,"source_id":0,"username":"claude-kiv-1"})");
    const std::string tokenBody = requests[3].body;
    EXPECT_EQ(tokenBody.rfind(R"({"name":"orvak-slot-)", 0), 0u) << tokenBody;
    EXPECT_NE(tokenBody.find(R"(,"scopes":["write:repository","write:issue","read:user"]})"),
              std::string::npos)
        << tokenBody;
    // The token is asked for as the account itself, never with the admin token.
    EXPECT_FALSE(requests[3].hasHeader("Authorization") &&
                 requests[3].header("Authorization").rfind("token ", 0) == 0);
    EXPECT_EQ(requests[4].body, R"({"permission":"write"})");

    EXPECT_EQ(tmp_.readFile("config/credentials.json"),
              "{\n"
              "  \"orvak-slot-1\": {\n"
              "    \"forgejo_token\": \"" +
                  tokens[0] +
                  "\",\n"
                  "    \"forgejo_username\": \"claude-kiv-1\"\n"
                  "  },\n"
                  "  \"orvak-slot-2\": {\n"
                  "    \"forgejo_token\": \"" +
                  tokens[1] +
                  "\",\n"
                  "    \"forgejo_username\": \"claude-kiv-2\"\n"
                  "  }\n"
                  "}\n");
    EXPECT_EQ(sys::fileMode(credentialsPath()).value_or(0), 0600u);
}

TEST_F(ForgejoProvisionTest, AnExistingAccountKeepsItsSettingsAndGetsANewPasswordAndToken) {
    forge_.addUser("orvak-slot-3-bot", "kept@example.org", "old-password");
    tmp_.writeFile("config/credentials.json",
                   R"({"orvak-slot-3":{"forgejo_token":"old","matrix_token":"mct_keep",)"
                   R"("matrix_mxid":"@m:olma.internal"},"zz":{"forgejo_token":"other"}})",
                   0640);
    const CommandRun run = provision({"--slot", "orvak-slot-3", "--save", "--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto tokens = forge_.issuedTokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(run.out,
              "[\n  {\n    \"Slot\": \"orvak-slot-3\",\n    \"Username\": "
              "\"orvak-slot-3-bot\",\n    \"Token\": \"" +
                  tokens[0] + "\",\n    \"Created\": false\n  }\n]\n");
    const auto user = forge_.user("orvak-slot-3-bot");
    EXPECT_EQ(user->email, "kept@example.org");
    EXPECT_TRUE(isGeneratedPassword(user->password));
    EXPECT_TRUE(forge_.server().requestsTo("POST", "/api/v1/admin/users").empty());

    EXPECT_EQ(tmp_.readFile("config/credentials.json"),
              "{\n  \"orvak-slot-3\": {\n    \"forgejo_token\": \"" + tokens[0] +
                  "\",\n    \"forgejo_username\": \"orvak-slot-3-bot\",\n"
                  "    \"matrix_token\": \"mct_keep\",\n"
                  "    \"matrix_mxid\": \"@m:olma.internal\"\n  },\n"
                  "  \"zz\": {\n    \"forgejo_token\": \"other\"\n  }\n}\n");
    EXPECT_EQ(sys::fileMode(credentialsPath()).value_or(0), 0640u);
}

TEST_F(ForgejoProvisionTest, ShellLinesAndTheTableForAnyOtherFormat) {
    // Fresh slots per run: a token name repeats within one second for one account.
    for (const std::string format : {"shell", "yaml", "table"}) {
        const CommandRun run =
            provision({"--slot", format + "-1", "--slot", format + "-2", "--format", format});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto tokens = forge_.issuedTokens();
        const std::string first = tokens[tokens.size() - 2];
        const std::string second = tokens.back();
        if (format == "shell") {
            EXPECT_EQ(run.out,
                      "--slot-token shell-1=" + first + "\n--slot-token shell-2=" + second + "\n");
        } else {
            EXPECT_EQ(run.out.rfind("SLOT                 USERNAME", 0), 0u) << format;
            EXPECT_NE(run.out.find(format + "-2-bot"), std::string::npos) << format;
        }
    }
}

TEST_F(ForgejoProvisionTest, AHostWithTrailingSlashesGivesTheSameRequests) {
    const CommandRun run = runCommand({"forgejo", "provision", "--host", forge_.host() + "//",
                                       "--admin-token", kAdminToken, "--slot", "orvak-slot-1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(forge_.server().requests().front().target, "/api/v1/users/orvak-slot-1-bot");
}

TEST_F(ForgejoProvisionTest, TheAdminTokenComesFromTheEnvironmentWithoutTheFlag) {
    env_.set("FORGEJO_TOKEN", kAdminToken);
    const CommandRun run =
        runCommand({"forgejo", "provision", "--host", forge_.host(), "--slot", "orvak-slot-1"});
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(ForgejoProvisionTest, TheAdminTokenOnTheCommandLineWorksWithAWarning) {
    const CommandRun run = runCommand({"forgejo", "provision", "--host", forge_.host(),
                                       "--admin-token", kAdminToken, "--slot", "orvak-slot-1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "warning: --admin-token on the command line can be read by other users in the "
              "process list; use --admin-token-file or FORGEJO_TOKEN\n");
    EXPECT_EQ(forge_.issuedTokens().size(), 1u);
}

TEST_F(ForgejoProvisionTest, TheAdminTokenSourcesInOrder) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::string env;
    };
    const std::string wrongFile = tmp_.writeFile("wrong-token", "wrong\n", 0600);
    // Each case provisions its own slot: a second token for one account within a second is
    // refused.
    const std::vector<Case> cases{
        {"the flag before the file",
         {"--slot", "s-1", "--admin-token", kAdminToken, "--admin-token-file", wrongFile},
         "wrong"},
        {"the file before the variable",
         {"--slot", "s-2", "--admin-token-file", adminTokenFile()},
         "wrong"},
        {"the variable without either", {"--slot", "s-3"}, kAdminToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("FORGEJO_TOKEN", c.env);
        std::vector<std::string> args{"forgejo", "provision", "--host", forge_.host()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const CommandRun run = runCommand(args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // Each run was accepted by the forge, which takes only the admin token.
    EXPECT_EQ(forge_.issuedTokens().size(), cases.size());
}

TEST_F(ForgejoProvisionTest, AnAdminTokenFileOthersMayReadIsUsedWithAWarning) {
    const std::string path = tmp_.writeFile("shared-token", std::string(kAdminToken) + "\n", 0644);
    const CommandRun run = runCommand({"forgejo", "provision", "--host", forge_.host(),
                                       "--admin-token-file", path, "--slot", "orvak-slot-1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "warning: --admin-token-file " + path + " can be read by other users (mode 0644)\n");
}

TEST_F(ForgejoProvisionTest, ArgumentsAreCheckedBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string emptyFile = tmp_.writeFile("empty-token", " \n", 0600);
    const std::vector<Case> cases{
        {{"forgejo", "provision", "--host", forge_.host()}, "at least one --slot is required"},
        {{"forgejo", "provision", "--host", forge_.host(), "--slot", "s-1"},
         "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
         "--admin-token-file or FORGEJO_TOKEN, or configure tea)"},
        {{"forgejo", "provision", "--host", forge_.host(), "--admin-token-file", emptyFile,
          "--slot", "s-1"},
         "--admin-token-file " + emptyFile + " is empty"},
        {{"forgejo", "provision", "--host", forge_.host(), "--admin-token-file",
          tmp_.file("absent-token"), "--slot", "s-1"},
         "--admin-token-file: open " + tmp_.file("absent-token") + ": no such file or directory"},
        {{"forgejo", "provision", "--host", forge_.host(), "--admin-token-file", adminTokenFile(),
          "--slot", "s-1", "--repo", "a/b", "--repo", "dorvel"},
         "--repo \"dorvel\" must be in owner/repo format"},
        {{"forgejo", "provision", "--host", forge_.host(), "--admin-token-file", adminTokenFile(),
          "--slot", "a b"},
         "invalid --slot \"a b\": a slot name is 1 to 63 letters, digits, '-', '_' and '.', not "
         "starting with '-' or '.'"},
        {{"forgejo", "provision", "--host", forge_.host(), "--admin-token-file", adminTokenFile(),
          "--slot", "s-1", "--email-domain", "x@evil"},
         "invalid --email-domain \"x@evil\": a mail domain is labels of letters, digits and '-' "
         "joined by '.', no label starting or ending with '-'"},
    };
    for (const Case& c : cases) {
        const CommandRun run = runCommand(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(errorMessage(run), c.message);
    }
    EXPECT_EQ(forge_.server().requestCount(), 0u);
}

TEST_F(ForgejoProvisionTest, AnOperatorWithUpperCaseNamesTheForgeLoginsAsWritten) {
    const CommandRun run = provision({"--operator", "KiV", "--slot", "orvak-slot-2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(forge_.user("claude-KiV-2"));
    const CommandRun refused = provision({"--operator", "Ki V", "--slot", "orvak-slot-2"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(errorMessage(refused),
              "invalid --operator \"Ki V\": a forge login is 1 to 40 letters, digits, '-', '_' "
              "and '.', starting with a letter or digit");
}

TEST_F(ForgejoProvisionTest, ARepositoryNameMayHoldASlash) {
    forge_.addRepo("a/b/c");
    const CommandRun run = provision({"--slot", "s-1", "--repo", "a/b/c"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(forge_.collaborators("a/b/c"), std::set<std::string>{"s-1-bot"});
}

// One failing step each: the run ends with its nested message, prints nothing, and the
// credentials file is left as it was.
struct FailureCase {
    std::string name;
    std::string method;
    std::string path;
    FakeResponse answer;
    std::string message;
};

class ForgejoProvisionFailureTest : public ForgejoProvisionTest,
                                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ForgejoProvisionFailureTest, StopsWithTheStepsMessage) {
    const FailureCase& c = GetParam();
    forge_.addRepo("dorvel/orvak");
    const std::string before = R"({"orvak-slot-1":{"matrix_token":"mct_x"}})";
    tmp_.writeFile("config/credentials.json", before, 0600);
    forge_.server().on(c.method, c.path, c.answer);
    const CommandRun run = provision(
        {"--operator", "kiv", "--slot", "orvak-slot-1", "--repo", "dorvel/orvak", "--save"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(errorMessage(run), c.message);
    EXPECT_EQ(tmp_.readFile("config/credentials.json"), before);
}

const std::string kLogin = "claude-kiv-1";

INSTANTIATE_TEST_SUITE_P(
    Steps, ForgejoProvisionFailureTest,
    ::testing::Values(
        FailureCase{"LookUp", "GET", "/api/v1/users/" + kLogin,
                    FakeResponse::json(500, R"({"message":"db down"})"),
                    "checking user \"claude-kiv-1\": GET users/claude-kiv-1 returned HTTP 500"},
        FailureCase{"Create", "POST", "/api/v1/admin/users",
                    FakeResponse::json(422, " {\"message\":\"e-mail invalid\"}\n"),
                    "creating user \"claude-kiv-1\": create user \"claude-kiv-1\": HTTP 422: "
                    "{\"message\":\"e-mail invalid\"}"},
        FailureCase{"Password", "PATCH", "/api/v1/admin/users/" + kLogin,
                    FakeResponse::json(403, R"({"message":"forbidden"})"),
                    "setting password for \"claude-kiv-1\": set password for \"claude-kiv-1\": "
                    "HTTP 403: {\"message\":\"forbidden\"}"},
        FailureCase{"TokenRefused", "POST", "/api/v1/users/" + kLogin + "/tokens",
                    FakeResponse::json(401, R"({"message":"unauthorized"})"),
                    "generating token for \"claude-kiv-1\": generate token for \"claude-kiv-1\": "
                    "HTTP 401: {\"message\":\"unauthorized\"}"},
        FailureCase{"TokenWithoutSha1", "POST", "/api/v1/users/" + kLogin + "/tokens",
                    FakeResponse::json(201, R"({"id":1,"name":"n","sha1":""})"),
                    "generating token for \"claude-kiv-1\": generate token for \"claude-kiv-1\": "
                    "response missing sha1 field"},
        FailureCase{"TokenNotJson", "POST", "/api/v1/users/" + kLogin + "/tokens",
                    FakeResponse::text(201, "<html>"),
                    "generating token for \"claude-kiv-1\": parse token response: invalid "
                    "character '<' looking for beginning of value"},
        FailureCase{"GrantForMissingAccount", "PUT",
                    "/api/v1/repos/dorvel/orvak/collaborators/" + kLogin,
                    FakeResponse::json(422, R"({"message":"user does not exist"})"),
                    "granting \"claude-kiv-1\" access to dorvel/orvak: add collaborator "
                    "\"claude-kiv-1\" to dorvel/orvak: HTTP 422: {\"message\":\"user does not "
                    "exist\"}"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(ForgejoProvisionTest, ATakenTokenNameIsNamedInTheError) {
    forge_.server().on(
        "POST", "/api/v1/users/s-1-bot/tokens",
        FakeResponse::json(400, R"({"message":"access token name has been used already"})"));
    const CommandRun run = provision({"--slot", "s-1"});
    EXPECT_EQ(run.status, 1);
    const std::string message = errorMessage(run);
    EXPECT_EQ(
        message.rfind("generating token for \"s-1-bot\": generate token for \"s-1-bot\": HTTP "
                      "400: {\"message\":\"access token name has been used already\"} (token "
                      "name \"orvak-slot-",
                      0),
        0u)
        << message;
    EXPECT_NE(message.find("\" is already taken; run again a second later)"), std::string::npos)
        << message;
}

TEST_F(ForgejoProvisionTest, ASecondSlotsFailureNamesThatAccountAndKeepsTheFirstsToken) {
    forge_.server().on("GET", "/api/v1/users/s-2-bot", FakeResponse::json(502, "{}"));
    const CommandRun run = provision({"--slot", "s-1", "--slot", "s-2", "--save"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(errorMessage(run), "checking user \"s-2-bot\": GET users/s-2-bot returned HTTP 502");
    ASSERT_EQ(forge_.issuedTokens().size(), 1u);
    EXPECT_NE(tmp_.readFile("config/credentials.json").find(forge_.issuedTokens()[0]),
              std::string::npos);
}

TEST_F(ForgejoProvisionTest, AFailedSaveIsAWarningAndTheTokenIsStillPrinted) {
    tmp_.writeFile("blocker", "a file where a directory should be");
    env_.set("ORVAK_CREDENTIALS_PATH", tmp_.file("blocker/credentials.json"));
    const CommandRun run = provision({"--slot", "s-1", "--save", "--format", "shell"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "--slot-token s-1=" + forge_.issuedTokens().at(0) + "\n");
    EXPECT_EQ(run.err.rfind("warning: could not save credentials for s-1: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find(forge_.issuedTokens().at(0)), std::string::npos);
}

TEST_F(ForgejoProvisionTest, TransportErrorsAppearInsideTheStepsMessage) {
    const std::string host = forge_.host();
    env_.unset("SSL_CERT_FILE");
    env_.set("SSL_CERT_FILE", tmp_.writeFile("empty-ca.pem", ""));
    const CommandRun run = runCommand({"forgejo", "provision", "--host", host, "--admin-token-file",
                                       adminTokenFile(), "--slot", "s-1"});
    EXPECT_EQ(run.status, 1);
    const std::string message = errorMessage(run);
    EXPECT_EQ(
        message.rfind(
            "checking user \"s-1-bot\": Get \"https://" + host + "/api/v1/users/s-1-bot\": ", 0),
        0u)
        << message;
    EXPECT_EQ(message.find(kAdminToken), std::string::npos);
}

}  // namespace
}  // namespace orvak::provision::test
