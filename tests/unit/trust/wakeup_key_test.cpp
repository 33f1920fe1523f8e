// The wakeup key: its text form, where a process finds it, and the file `wakeup-key create` makes.

#include "trust/wakeup_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::trust {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Covers the life of a wakeup key: parsing its text, finding it among several sources, refusing
// files that others could use, and creating a new file. The lookup tests run in a
// LookupEnvironment and compare the reported source as well as the key, since the source tells
// which setting won. A source that is set but broken is an error and does not give way to a weaker
// one. The file tests work on real files and permission bits in temporary directories.
const std::string kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(WakeupKeyText, ParsesSixtyFourHexCharactersAndRefusesAnythingElse) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The last two have the right length, 63 + 1 and 62 + 2 characters, so only the 'g' and the
    // inner space can refuse them.
    const Case cases[] = {
        {kKeyA, true},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", true},
        {kKeyA.substr(1), false},
        {kKeyA + "0", false},
        {"", false},
        {std::string(63, 'a') + "g", false},
        {std::string(62, 'a') + " a", false},
    };
    for (const Case& c : cases) {
        const auto key = WakeupKey::parse(c.text);
        EXPECT_EQ(key.has_value(), c.valid) << c.text;
        if (key) {
            // Both valid texts are the same key in different case, and hex() prints lower case, so
            // one expected value serves both.
            EXPECT_EQ(key->hex(), kKeyA);
        } else {
            EXPECT_NE(key.error().message().find("64 hexadecimal"), std::string::npos);
        }
    }
}

TEST(WakeupKeyText, GeneratedKeysDiffer) {
    const auto first = WakeupKey::generate();
    const auto second = WakeupKey::generate();
    // generate() can fail, so both results are checked before they are read.
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->hex(), second->hex());
    EXPECT_EQ(first->hex().size(), 64u);
}

// A clean environment for the lookup: every setting cleared, HOME in a temporary directory.
struct LookupEnvironment {
    // Declared before env, so the directory exists before HOME is pointed at it and is removed
    // only after env is gone.
    TempDir home;
    ScopedEnv env;
    LookupEnvironment() {
        env.unset(kWakeupKeyEnv).unset(kWakeupKeyFileEnv).unset("CREDENTIALS_DIRECTORY");
        env.set("HOME", home.path());
    }
};

// Sources are added from weakest to strongest and none is taken away: home file, credential, file
// named by kWakeupKeyFileEnv, kWakeupKeyEnv, explicit path. Reordering the steps would hide which
// one wins.
TEST(WakeupKeyLookup, TakesTheFirstConfiguredSourceInOrder) {
    LookupEnvironment setup;
    EXPECT_FALSE(findWakeupKey().value().has_value()) << "nothing configured";

    const std::string homeFile =
        setup.home.writeFile(".config/orvak/wakeup-key", kKeyA + "\n", 0600);
    EXPECT_EQ(findWakeupKey().value()->source, homeFile);

    // Nothing exists at this path yet. A missing credential is passed over, while a missing file
    // named by kWakeupKeyFileEnv is an error, as the next test shows.
    setup.env.set("CREDENTIALS_DIRECTORY", setup.home.file("credentials"));
    EXPECT_EQ(findWakeupKey().value()->source, homeFile) << "a credential that is not there";
    // Holds kKeyB, unlike the home file, so the hex check proves the content was read from here
    // too.
    const std::string credential =
        setup.home.writeFile("credentials/wakeup-key", kKeyB + "\nsecond line ignored\n", 0600);
    EXPECT_EQ(findWakeupKey().value()->source, credential);
    EXPECT_EQ(findWakeupKey().value()->key.hex(), kKeyB);

    // Spaces and the line ending around the key are trimmed before parsing; parse itself refuses a
    // space within its 64 characters.
    const std::string named = setup.home.writeFile("named-key", "  " + kKeyA + "\r\n", 0600);
    setup.env.set(kWakeupKeyFileEnv, named);
    EXPECT_EQ(findWakeupKey().value()->source, named);
    EXPECT_EQ(findWakeupKey().value()->key.hex(), kKeyA);

    setup.env.set(kWakeupKeyEnv, kKeyB);
    // For a key given directly in the environment the source is the variable's name, not a path.
    EXPECT_EQ(findWakeupKey().value()->source, kWakeupKeyEnv);

    const std::string explicitFile = setup.home.writeFile("explicit", kKeyA, 0600);
    EXPECT_EQ(findWakeupKey(explicitFile).value()->source, explicitFile);
}

// A valid home file lies ready throughout the table, so a lookup that fell back would succeed and
// fail the test.
TEST(WakeupKeyLookup, AMalformedOrMissingKeyIsAnErrorNamingItsSourceNeverAFallback) {
    LookupEnvironment setup;
    setup.home.writeFile(".config/orvak/wakeup-key", kKeyA, 0600);
    const std::string shortKey = setup.home.writeFile("short", "abc\n", 0600);
    struct Case {
        std::string variable;
        std::string value;
        std::string named;  // expected in the message
    };
    const Case cases[] = {
        {kWakeupKeyEnv, "not-a-key", kWakeupKeyEnv},
        {kWakeupKeyFileEnv, shortKey, shortKey},
        {kWakeupKeyFileEnv, setup.home.file("missing"), setup.home.file("missing")},
    };
    for (const Case& c : cases) {
        // Lives for one iteration, so a broken setting does not reach the next case or the home
        // file check after the loop.
        ScopedEnv one(c.variable, c.value);
        const auto found = findWakeupKey();
        ASSERT_FALSE(found) << c.variable;
        EXPECT_NE(found.error().message().find(c.named), std::string::npos)
            << found.error().message();
    }
    // Overwrites the valid file: even the weakest source reports a malformed key instead of
    // counting as not configured.
    const std::string homeFile = setup.home.writeFile(".config/orvak/wakeup-key", "xyz", 0600);
    const auto found = findWakeupKey();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find(homeFile), std::string::npos);
}

// Both owner and mode must be right. The case of nobody's file with 0666 breaks both rules and
// expects the owner's message, which fixes the order of the checks.
TEST(WakeupKeyLookup, AKeyFileOthersMayUseOrOfAnotherUserIsRefused) {
    struct Case {
        std::string name;
        mode_t mode;
        // Given to nobody (needs root), else this user's.
        bool nobodys;
        // The reason after the path; empty when the key is taken.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"own, 0600", 0600, false, ""},
        {"own, 0644", 0644, false, " is readable or writable by group or others (mode 0644)"},
        {"own, 0640", 0640, false, " is readable or writable by group or others (mode 0640)"},
        {"own, 0666", 0666, false, " is readable or writable by group or others (mode 0666)"},
        {"nobody's, 0666", 0666, true,
         fmt::format(" is owned by uid 65534, not by this user (uid {})", ::geteuid())},
        {"nobody's, 0600", 0600, true,
         fmt::format(" is owned by uid 65534, not by this user (uid {})", ::geteuid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nobodys && ::geteuid() != 0) continue;  // only root can give a file away
        LookupEnvironment setup;
        const std::string path = setup.home.writeFile("key", kKeyA + "\n", 0600);
        // chmod is not subject to the umask, which could cut a mode asked for at creation, for
        // instance 0666 to 0644 under umask 022.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.nobodys) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        // The same file is tried as the explicit argument and through the variable alone, so
        // neither way in can skip the check.
        for (const bool explicitly : {true, false}) {
            ScopedEnv named(kWakeupKeyFileEnv, path);
            const auto found = findWakeupKey(explicitly ? path : std::string());
            if (c.reason.empty()) {
                ASSERT_TRUE(found) << found.error().message();
                EXPECT_EQ(found->value().source, path);
            } else {
                ASSERT_FALSE(found);
                EXPECT_EQ(found.error().message(), "wakeup key file: " + path + c.reason);
            }
        }
    }
}

TEST(WakeupKeyFile, IsCreatedPrivateInAPrivateDirectoryAndNeverReplaced) {
    TempDir dir;
    // Neither "fresh" nor "fresh/config" exists, so the call has to make the directories as well
    // as the file.
    const std::string path = dir.file("fresh/config/wakeup-key");
    const auto created = createWakeupKeyFile(path);
    ASSERT_TRUE(created) << created.error().message();

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 drops the file type but keeps the special bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.file("fresh/config").c_str(), &info), 0);
    // Only the bits of group and others are tested, 0077; the owner's bits are left open.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the directory is not readable by others";
    // The returned key must be the one on disk, or the caller would go on with a key no other
    // process can read there.
    EXPECT_EQ(dir.readFile("fresh/config/wakeup-key"), created->hex() + "\n");

    // A second run must leave the first key in place, since replacing it would cut off whoever
    // already uses it.
    const auto again = createWakeupKeyFile(path);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("already exists"), std::string::npos);
    EXPECT_EQ(dir.readFile("fresh/config/wakeup-key"), created->hex() + "\n");

    // A link counts as an existing file: creation must refuse it and not write through it, which
    // would destroy the target's content.
    const std::string target = dir.writeFile("target", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(createWakeupKeyFile(dir.file("link")));
    EXPECT_EQ(dir.readFile("target"), "keep");
}

}  // namespace
}  // namespace orvak::trust
