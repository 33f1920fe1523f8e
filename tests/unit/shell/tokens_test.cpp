#include "shell/tokens.h"

#include <string>

#include <gtest/gtest.h>

#include "shell/credentials.h"
#include "shell_environment.h"

namespace orvak::shell {
namespace {

const std::string kNoForgejo =
    "no Forgejo token found; set FORGEJO_TOKEN, run 'orvak forgejo provision --save', or configure "
    "tea";
const std::string kNoMatrix =
    "no Matrix token found; set MATRIX_TOKEN, run 'orvak matrix provision --save', or set "
    "MATRIX_BOT_TOKEN";
const std::string kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";

class TokensTest : public test::ShellEnvironment {
protected:
    void writeCredentials(const std::string& text) {
        tmp_.writeFile("home/.config/orvak/credentials.json", text);
    }
    void writeTea(const std::string& token) {
        tmp_.writeFile("home/.config/tea/config.yml",
                       "logins:\n  - url: https://forge.example\n    token: " + token + "\n");
    }
    static std::string text(const Result<std::string>& r) {
        return r ? *r : "error: " + r.error().message();
    }
};

TEST_F(TokensTest, NothingConfiguredFailsAndCreatesNothing) {
    enter("orvak-slot-1");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")), "error: " + kNoForgejo);
    EXPECT_EQ(text(resolveToken("forge.example")), "error: " + kNoToken);
    EXPECT_EQ(text(resolveMatrixToken()), "error: " + kNoMatrix);
    EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(TokensTest, ForgejoSourcesInOrder) {
    enter("orvak-slot-2/src");
    writeTea("from-tea");
    writeCredentials(R"({"orvak-slot-1":{"forgejo_token":"slot1"}})");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")),
              "from-tea");  // another slot's entry is not used

    writeCredentials(R"({"orvak-slot-2":{"forgejo_token":"slot2"}})");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")), "slot2");
    EXPECT_EQ(text(resolveToken("forge.example")), "from-tea");  // slot-unaware

    env_.set("FORGEJO_TOKEN", "");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")), "slot2");
    env_.set("FORGEJO_TOKEN", " from env ");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")), " from env ");
    EXPECT_EQ(text(resolveToken("forge.example")), " from env ");
}

TEST_F(TokensTest, ABrokenCredentialsFileIsSkippedSilently) {
    enter("orvak-slot-2");
    writeTea("from-tea");
    for (const char* broken : {"", "[]", "{\"orvak-slot-2\":"}) {
        writeCredentials(broken);
        EXPECT_EQ(text(resolveForgejoToken("forge.example")), "from-tea") << broken;
        EXPECT_EQ(text(resolveMatrixToken()), "error: " + kNoMatrix) << broken;
    }
}

TEST_F(TokensTest, AnEmptyTeaTokenEndsInTheError) {
    writeTea("\"\"");
    EXPECT_EQ(text(resolveForgejoToken("forge.example")), "error: " + kNoForgejo);
    EXPECT_EQ(text(resolveToken("forge.example")), "error: " + kNoToken);
}

TEST_F(TokensTest, MatrixSourcesInOrder) {
    enter("orvak-slot-3");
    env_.set("MATRIX_BOT_TOKEN", "bot");
    EXPECT_EQ(text(resolveMatrixToken()), "bot");
    writeCredentials(R"({"orvak-slot-3":{"forgejo_token":"f"}})");
    EXPECT_EQ(text(resolveMatrixToken()), "bot");
    writeCredentials(R"({"orvak-slot-3":{"matrix_token":"slot3"}})");
    EXPECT_EQ(text(resolveMatrixToken()), "slot3");
    env_.set("MATRIX_TOKEN", "env");
    EXPECT_EQ(text(resolveMatrixToken()), "env");
    env_.set("MATRIX_TOKEN", "");
    EXPECT_EQ(text(resolveMatrixToken()), "slot3");
}

TEST_F(TokensTest, TheCredentialsPathVariableIsHonoured) {
    enter("orvak-slot-5");
    env_.set("ORVAK_CREDENTIALS_PATH", "creds.json");
    tmp_.writeFile("orvak-slot-5/creds.json", R"({"orvak-slot-5":{"matrix_token":"rel"}})");
    EXPECT_EQ(text(resolveMatrixToken()), "rel");
}

}  // namespace
}  // namespace orvak::shell
