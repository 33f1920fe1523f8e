/*
 * Tests where a secret flag gets its value: the command line first, then the file, then the
 * environment variable. Problems that still leave a usable secret go to a callback as warnings,
 * which the fixture collects in warnings_; the others come back as errors. Files are written with
 * chosen modes into temporary directories, because the warnings depend on who may read them.
 * readSecretFile, tested at the end, returns a file's content without trimming it.
 */
#include "shell/secret_flags.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::shell {
namespace {

// The flag's name without dashes, then its variable. The file flag is this name with -file added.
const SecretFlag kForgejo{"forgejo-token", "TEST_SECRET_FLAGS_TOKEN"};
const std::string kCommandLineWarning =
    "warning: --forgejo-token on the command line can be read by other users in the process list; "
    "use --forgejo-token-file or TEST_SECRET_FLAGS_TOKEN";

// A token file written into the fixture's directory.
struct TokenFile {
    std::string content;
    // Readable by the owner only, so a row gets no warning unless it asks for a wider mode.
    mode_t mode = 0600;
};

struct SecretCase {
    std::string name;
    // The flag's value on the command line.
    std::string value;
    // The file named by --forgejo-token-file; none: the flag is not given.
    std::optional<TokenFile> file;
    // The file flag names a path where nothing exists.
    bool missingFile = false;
    // The environment variable; none: unset.
    std::optional<std::string> env;
    // The secret, or the error with the file's path as {0}.
    std::string want;
    // Decides how want is read: as the error message when true, otherwise as the secret.
    bool fails = false;
    // The warnings, the file's path as {0}.
    std::vector<std::string> warnings;
};

class SecretFlagsTest : public ::testing::Test {
protected:
    // Both variables would change results: the first supplies a secret, and the second can silence
    // the warning about file modes.
    SecretFlagsTest() {
        env_.unset(kForgejo.env);
        env_.unset("CREDENTIALS_DIRECTORY");
    }

    // Resolves with the warnings collected into warnings_.
    Result<std::string> resolve(const SecretFlag& secret, const std::string& value,
                                const std::string& file) {
        // The callback holds this, and lines are appended, so a test that resolves more than once
        // must clear warnings_ or expect the sum.
        return resolveSecretFlag(secret, value, file,
                                 [this](const std::string& line) { warnings_.push_back(line); });
    }

    orvak::testing::TempDir tmp_;
    orvak::testing::ScopedEnv env_;
    std::vector<std::string> warnings_;
};

TEST_F(SecretFlagsTest, SourcesInOrderWithTheirWarnings) {
    // The parenthesis stays open on purpose; a row closes it with its mode, as in readable +
    // "0644)".
    const std::string readable =
        "warning: --forgejo-token-file {0} can be read by other users (mode ";
    // A file that is named but empty or missing is an error even when the variable is set: the
    // search does not fall through to "from-env". A value on the command line ends the search
    // before the file is opened, so a missing file goes unnoticed there. Group access alone, 0640,
    // is enough for a warning, while 0400 gives none.
    const std::vector<SecretCase> cases = {
        {"nothing configured", "", std::nullopt, false, std::nullopt, "", false, {}},
        {"an empty variable counts as unset", "", std::nullopt, false, "", "", false, {}},
        {"the variable", "", std::nullopt, false, "from-env", "from-env", false, {}},
        {"the file before the variable",
         "",
         TokenFile{"from-file"},
         false,
         "from-env",
         "from-file",
         false,
         {}},
        {"the file trimmed",
         "",
         TokenFile{"  \tfrom-file \n\n"},
         false,
         std::nullopt,
         "from-file",
         false,
         {}},
        {"the command line before the file and the variable",
         "from-flag",
         TokenFile{"from-file"},
         false,
         "from-env",
         "from-flag",
         false,
         {kCommandLineWarning}},
        {"the command line alone",
         "from-flag",
         std::nullopt,
         false,
         std::nullopt,
         "from-flag",
         false,
         {kCommandLineWarning}},
        {"the command line leaves a missing file unread",
         "from-flag",
         std::nullopt,
         true,
         std::nullopt,
         "from-flag",
         false,
         {kCommandLineWarning}},
        {"an empty file",
         "",
         TokenFile{""},
         false,
         "from-env",
         "--forgejo-token-file {0} is empty",
         true,
         {}},
        {"a file of white space",
         "",
         TokenFile{" \n\t\n"},
         false,
         std::nullopt,
         "--forgejo-token-file {0} is empty",
         true,
         {}},
        {"a missing file",
         "",
         std::nullopt,
         true,
         "from-env",
         "--forgejo-token-file: open {0}: no such file or directory",
         true,
         {}},
        {"a file others may read",
         "",
         TokenFile{"from-file", 0644},
         false,
         std::nullopt,
         "from-file",
         false,
         {readable + "0644)"}},
        {"a file the group may read",
         "",
         TokenFile{"from-file", 0640},
         false,
         std::nullopt,
         "from-file",
         false,
         {readable + "0640)"}},
        {"an owner-only file",
         "",
         TokenFile{"from-file", 0400},
         false,
         std::nullopt,
         "from-file",
         false,
         {}},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(c.name);
        warnings_.clear();
        // A new directory for each row, so that no token file is left over from the row before.
        orvak::testing::TempDir dir;
        // Stays empty when a row has no file, which resolve takes as the flag not being given.
        std::string path;
        if (c.file) path = dir.writeFile("token", c.file->content, c.file->mode);
        if (c.missingFile) path = dir.file("absent/token");
        // The fixture's environment lasts through the whole loop, so each row must set or unset
        // the variable itself.
        if (c.env) {
            env_.set(kForgejo.env, *c.env);
        } else {
            env_.unset(kForgejo.env);
        }

        const auto secret = resolve(kForgejo, c.value, path);
        if (c.fails) {
            // The streamed value is evaluated only when the assertion fails, so *secret is not
            // read from an error.
            ASSERT_FALSE(secret) << *secret;
            // fmt::runtime is needed because the text is known only at run time. A text without
            // {0} comes out unchanged.
            EXPECT_EQ(secret.error().message(), fmt::format(fmt::runtime(c.want), path));
        } else {
            ASSERT_TRUE(secret) << secret.error().message();
            EXPECT_EQ(*secret, c.want);
        }
        std::vector<std::string> want;
        for (const std::string& warning : c.warnings) {
            want.push_back(fmt::format(fmt::runtime(warning), path));
        }
        // Compares the whole list, so an extra or repeated warning fails as well.
        EXPECT_EQ(warnings_, want);
    }
}

TEST_F(SecretFlagsTest, ASecretWithoutAVariable) {
    // An empty variable name means that the secret has none, and the warning then suggests only
    // the file flag.
    const SecretFlag admin{"admin-token", ""};
    EXPECT_EQ(commandLineWarning(admin),
              "warning: --admin-token on the command line can be read by other users in the "
              "process list; use --admin-token-file");
    // No source at all is not an error: the result is an empty secret, and the caller must decide
    // whether one is required.
    EXPECT_EQ(resolve(admin, "", "").value(), "");
    EXPECT_TRUE(warnings_.empty());
}

// The directory can be opened, so the refusal comes from the check of the file's type and is
// reported as a read error.
TEST_F(SecretFlagsTest, ADirectoryIsNotASecretFile) {
    EXPECT_EQ(resolve(kForgejo, "", tmp_.path()).error().message(),
              fmt::format("--forgejo-token-file: read {}: not a regular file", tmp_.path()));
}

TEST_F(SecretFlagsTest, AFileLargerThanTheLimitIsRefused) {
    // One byte over the limit, the smallest size that must fail.
    const std::string path = tmp_.writeFile("big", std::string(kSecretFileLimit + 1, 'x'), 0600);
    EXPECT_EQ(resolve(kForgejo, "", path).error().message(),
              fmt::format("--forgejo-token-file: read {}: file larger than {} bytes", path,
                          kSecretFileLimit));
}

// systemd's credentials may show group bits (an access list): the service manager guards them.
TEST_F(SecretFlagsTest, NoWarningForASystemdCredential) {
    const std::string path = tmp_.writeFile("forgejo-token", "from-credential\n", 0640);
    // With this set, a 0640 file lying directly in the directory gives no warning, although the
    // same mode does elsewhere.
    env_.set("CREDENTIALS_DIRECTORY", tmp_.path());
    EXPECT_EQ(resolve(kForgejo, "", path).value(), "from-credential");
    EXPECT_TRUE(warnings_.empty());

    // The exception does not reach into subdirectories: sub/forgejo-token is read but warned
    // about. It is the only entry expected, since the first call added none.
    const std::string nested = tmp_.writeFile("sub/forgejo-token", "nested\n", 0640);
    EXPECT_EQ(resolve(kForgejo, "", nested).value(), "nested");
    EXPECT_EQ(warnings_, std::vector<std::string>{fmt::format(
                             "warning: --forgejo-token-file {} can be read by other users (mode "
                             "0640)",
                             nested)});
}

TEST_F(SecretFlagsTest, ASharedFileIsReadWhole) {
    // The leading space and the last newline must survive, since the content holds several lines
    // and belongs to no single secret.
    const std::string path = tmp_.writeFile("slot-tokens", " a=1\nb=2\n", 0600);
    const auto content = readSecretFile(
        "slot-token-file", path, [this](const std::string& line) { warnings_.push_back(line); });
    EXPECT_EQ(content.value(), " a=1\nb=2\n");
    EXPECT_TRUE(warnings_.empty());
    EXPECT_EQ(
        readSecretFile("slot-token-file", tmp_.file("none"), [](const std::string&) {})
            .error()
            .message(),
        fmt::format("--slot-token-file: open {}: no such file or directory", tmp_.file("none")));
}

}  // namespace
}  // namespace orvak::shell
