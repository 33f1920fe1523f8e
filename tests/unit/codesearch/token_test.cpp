// Where the Sourcebot API key comes from.

#include "codesearch/token.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::codesearch {
namespace {

TEST(SourcebotTokenTest, EnvironmentVerbatimThenTrimmedKeyFile) {
    struct Case {
        const char* name;
        std::optional<std::string> env;   // SOURCEBOT_TOKEN; nothing: unset
        std::optional<std::string> file;  // key file content; nothing: no file
        std::optional<std::string> key;   // nothing: the "no token" error
    };
    // A value from the environment is returned with its spaces and newline, while the key file
    // loses them at both ends. An empty variable falls through to the file, and a file that is
    // blank after trimming gives the same error as no file.
    const Case cases[] = {
        {"env wins, untrimmed", " env-key \n", "file-key", " env-key \n"},
        {"empty env is unset", "", "\t file-key \n", "file-key"},
        {"unset env, file trimmed", std::nullopt, "file-key\n", "file-key"},
        {"blank file", std::nullopt, " \n\t", std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case gets its own empty home, so a key file from the case before, or the real one
        // of whoever runs the test, cannot answer for it.
        testing::TempDir home;
        testing::ScopedEnv env("HOME", home.path());
        if (c.env) {
            env.set("SOURCEBOT_TOKEN", *c.env);
        } else {
            env.unset("SOURCEBOT_TOKEN");
        }
        if (c.file) home.writeFile(".config/orvak/sourcebot-token", *c.file, 0600);
        const auto key = resolveSourcebotToken();
        if (c.key) {
            ASSERT_TRUE(key) << c.name;
            EXPECT_EQ(*key, *c.key) << c.name;
        } else {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().message(),
                      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                      "~/.config/orvak/sourcebot-token")
                << c.name;
        }
    }
}

// An empty HOME counts as having no home directory, so the lookup fails instead of trying a path
// built from nothing.
TEST(SourcebotTokenTest, NoHomeDirectoryMeansNoKeyFile) {
    testing::ScopedEnv env;
    env.unset("SOURCEBOT_TOKEN").set("HOME", "");
    EXPECT_FALSE(resolveSourcebotToken());
}

}  // namespace
}  // namespace orvak::codesearch
