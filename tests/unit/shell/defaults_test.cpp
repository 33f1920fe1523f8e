/*
 * Reads the shell's service addresses with a clean environment, then changes variables within the
 * same process. The later answers differ, so these getters look at the environment when called
 * instead of keeping a first result.
 */
#include "shell/defaults.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace orvak::shell {
namespace {

TEST(DefaultsTest, CompiledInValuesAndNonEmptyOverrides) {
    testing::ScopedEnv env;
    // Unset first, so that variables from the developer's own session cannot change the expected
    // defaults.
    for (const char* name :
         {"ORVAK_FORGEJO_HOST", "ORVAK_FORGEJO_URL", "ORVAK_RELAY_URL", "ORVAK_MATRIX_HOMESERVER",
          "ORVAK_MATRIX_SERVER_NAME", "ORVAK_SOURCEBOT_HOST", "ORVAK_BOT_EMAIL_DOMAIN"}) {
        env.unset(name);
    }
    EXPECT_EQ(forgejoHost(), "forgejo.olma.internal");
    EXPECT_EQ(forgejoBaseUrl(), "https://forgejo.olma.internal");
    EXPECT_EQ(relayUrl(), "https://relay.olma.internal");
    EXPECT_EQ(matrixHomeserver(), "https://matrix.olma.internal");
    EXPECT_EQ(matrixServerName(), "olma.internal");
    EXPECT_EQ(sourcebotHost(), "sourcebot.olma.internal");
    EXPECT_EQ(botEmailDomain(), "bots.olma.internal");

    env.set("ORVAK_FORGEJO_HOST", "127.0.0.1:3000")
        .set("ORVAK_RELAY_URL", "")
        .set("ORVAK_MATRIX_HOMESERVER", "http://m");
    EXPECT_EQ(forgejoHost(), "127.0.0.1:3000");
    EXPECT_EQ(forgejoBaseUrl(), "https://127.0.0.1:3000");
    EXPECT_EQ(relayUrl(), "https://relay.olma.internal");
    EXPECT_EQ(matrixHomeserver(), "http://m");

    // A full URL wins over the host and comes back verbatim, trailing slash included. The host
    // still follows its own variable.
    env.set("ORVAK_FORGEJO_URL", "http://127.0.0.1:3000/");
    EXPECT_EQ(forgejoBaseUrl(), "http://127.0.0.1:3000/");
    EXPECT_EQ(forgejoHost(), "127.0.0.1:3000");
}

}  // namespace
}  // namespace orvak::shell
