/*
 * Checks how slot credentials are located, decoded, and saved to a JSON file keyed by slot. A save
 * reads the present file, merges the non-empty fields into one entry and writes the result, so the
 * tests look at the bytes on disk as well as at what loadAllCredentials returns. Most of them work
 * in a temporary home directory and steer the path through HOME and ORVAK_CREDENTIALS_PATH.
 * Broken, unreadable or misplaced files must make a save fail and stay as they were. The last
 * tests run savers in threads and in a child process, which is this same binary started again.
 */
#include "shell/credentials.h"

#include <sys/stat.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell_environment.h"
#include "support/child_process.h"

namespace orvak::shell {
namespace {

// Keeps the permission bits together with the set-id and sticky bits. A failed stat is reported
// but does not stop the test; the zeroed struct then gives mode 0.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class CredentialsTest : public test::ShellEnvironment {
protected:
    std::string defaultPath() const { return home() + "/.config/orvak/credentials.json"; }
};

TEST_F(CredentialsTest, PathFollowsTheEnvironment) {
    EXPECT_EQ(credentialsPath(), defaultPath());
    // A slash at the end of HOME is not doubled in the result.
    env_.set("HOME", tmp_.path() + "/h/");
    EXPECT_EQ(credentialsPath(), tmp_.path() + "/h/.config/orvak/credentials.json");
    // With an empty HOME the path becomes relative to the working directory.
    env_.set("HOME", "");
    EXPECT_EQ(credentialsPath(), ".config/orvak/credentials.json");
    // The variable is taken as it stands, without joining it to HOME; set to an empty string, as
    // further down, it counts as unset.
    env_.set("ORVAK_CREDENTIALS_PATH", "creds.json");
    EXPECT_EQ(credentialsPath(), "creds.json");
    env_.set("ORVAK_CREDENTIALS_PATH", "");
    EXPECT_EQ(credentialsPath(), ".config/orvak/credentials.json");
}

TEST_F(CredentialsTest, FirstSaveCreatesPrivateDirectoryAndFile) {
    ASSERT_TRUE(saveSlotCredentials("orvak-slot-1", "tok<1>&", "claude-kiv-1", "", ""));
    EXPECT_EQ(modeOf(home() + "/.config/orvak"), 0700u);
    EXPECT_EQ(modeOf(defaultPath()), 0600u);
    EXPECT_EQ(tmp_.readFile("home/.config/orvak/credentials.json"),
              "{\n"
              "  \"orvak-slot-1\": {\n"
              "    \"forgejo_token\": \"tok\\u003c1\\u003e\\u0026\",\n"
              "    \"forgejo_username\": \"claude-kiv-1\"\n"
              "  }\n"
              "}\n");
}

TEST_F(CredentialsTest, SavesMergeFieldsAndKeepOtherKeysInByteOrder) {
    ASSERT_TRUE(saveSlotCredentials("orvak-slot-2", "", "", "mt2", "@b2:olma"));
    ASSERT_TRUE(saveSlotCredentials("orvak-slot-1", "ft1", "user1", "", ""));
    ASSERT_TRUE(saveSlotCredentials("orvak-slot-1", "", "", "mt1", "@b1:olma"));
    // A save with nothing but empty fields still creates the entry, as an empty object.
    ASSERT_TRUE(saveSlotCredentials("Zeta", "", "", "", ""));
    // Only the token is replaced. The empty arguments mean "leave as is", so user1 and the Matrix
    // fields of the earlier saves survive.
    ASSERT_TRUE(saveSlotCredentials("orvak-slot-1", "ft1-new", "", "", ""));
    // Zeta comes first although it was saved late: keys are sorted by byte value, and 'Z' (0x5A)
    // is below 'o' (0x6F).
    EXPECT_EQ(tmp_.readFile("home/.config/orvak/credentials.json"),
              "{\n"
              "  \"Zeta\": {},\n"
              "  \"orvak-slot-1\": {\n"
              "    \"forgejo_token\": \"ft1-new\",\n"
              "    \"forgejo_username\": \"user1\",\n"
              "    \"matrix_token\": \"mt1\",\n"
              "    \"matrix_mxid\": \"@b1:olma\"\n"
              "  },\n"
              "  \"orvak-slot-2\": {\n"
              "    \"matrix_token\": \"mt2\",\n"
              "    \"matrix_mxid\": \"@b2:olma\"\n"
              "  }\n"
              "}\n");
    const auto loaded = loadAllCredentials();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->at("orvak-slot-1"), (SlotCredentials{"ft1-new", "user1", "mt1", "@b1:olma"}));
    EXPECT_EQ(loaded->at("Zeta"), SlotCredentials{});
}

TEST_F(CredentialsTest, AnExistingFileAndDirectoryKeepTheirModes) {
    // 0640 and 0755 differ from the 0600 and 0700 given to new files and directories, so a save
    // that reset the modes would show.
    const std::string path = tmp_.writeFile("home/.config/orvak/credentials.json", "{}", 0640);
    std::filesystem::permissions(home() + "/.config/orvak", std::filesystem::perms(0755));
    ASSERT_TRUE(saveSlotCredentials("k", "t", "", "", ""));
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(modeOf(home() + "/.config/orvak"), 0755u);
}

TEST_F(CredentialsTest, ALinkedFileStaysLinked) {
    const std::string store =
        tmp_.writeFile("dotfiles/creds.json", R"({"a":{"forgejo_token":"x"}})", 0600);
    std::filesystem::create_directories(home() + "/.config/orvak");
    std::filesystem::create_symlink(store, defaultPath());
    // The save has to write to the file behind the link. Renaming a new file onto the default path
    // would replace the link itself and leave the linked file out of date.
    ASSERT_TRUE(saveSlotCredentials("b", "y", "", "", ""));
    EXPECT_TRUE(std::filesystem::is_symlink(defaultPath()));
    EXPECT_EQ(tmp_.readFile("dotfiles/creds.json"),
              "{\n  \"a\": {\n    \"forgejo_token\": \"x\"\n  },\n  \"b\": {\n    "
              "\"forgejo_token\": \"y\"\n  }\n}\n");
}

TEST_F(CredentialsTest, ADanglingLinkGetsItsTargetCreated) {
    std::filesystem::create_directories(tmp_.file("dotfiles"));
    std::filesystem::create_directories(home() + "/.config/orvak");
    // A relative link counts from the directory it lies in: three steps up from home/.config/orvak
    // is the temporary directory. Resolved from the working directory it would point elsewhere.
    std::filesystem::create_symlink("../../../dotfiles/creds.json", defaultPath());
    ASSERT_TRUE(saveSlotCredentials("b", "y", "", "", ""));
    EXPECT_TRUE(std::filesystem::is_symlink(defaultPath()));
    // A file created through the link gets the same private mode as one created directly.
    EXPECT_EQ(modeOf(tmp_.file("dotfiles/creds.json")), 0600u);
    EXPECT_EQ(tmp_.readFile("dotfiles/creds.json"),
              "{\n  \"b\": {\n    \"forgejo_token\": \"y\"\n  }\n}\n");
}

TEST_F(CredentialsTest, RelativePathIsInTheWorkingDirectory) {
    env_.set("ORVAK_CREDENTIALS_PATH", "creds.json");
    const std::string dir = enter("work");
    tmp_.writeFile("work/creds.json", R"({"a":{"matrix_token":"m"}})");
    ASSERT_TRUE(saveSlotCredentials("b", "f", "", "", ""));
    EXPECT_EQ(tmp_.readFile("work/creds.json"),
              "{\n  \"a\": {\n    \"matrix_token\": \"m\"\n  },\n  \"b\": {\n    "
              "\"forgejo_token\": \"f\"\n  }\n}\n");
    // With the path overridden, a save must not create anything under HOME.
    EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(CredentialsTest, MissingFileReadsAsEmpty) {
    const auto loaded = loadAllCredentials();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->empty());
    // Loading is free of side effects: it does not create the directory it looked in.
    EXPECT_FALSE(std::filesystem::exists(home()));
}

struct DecodeCase {
    std::string text;
    std::string error;  // empty: decodes
};

class CredentialsDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// An empty error in the case means that the text must decode; otherwise the whole message has to
// match.
TEST_P(CredentialsDecodeTest, AcceptsOnlyAMapOfRecords) {
    const auto decoded = decodeCredentials(GetParam().text);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(decoded) << decoded.error().message();
    } else {
        ASSERT_FALSE(decoded) << GetParam().text;
        EXPECT_EQ(decoded.error().message(), GetParam().error);
    }
}

// null counts as an empty map or record, text after the first JSON value is ignored, and so are
// unknown fields. No input at all gives "EOF", while input that breaks off gives "unexpected EOF".
// The messages keep the wording of Go's encoding/json, type names included.
INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsDecodeTest,
    ::testing::Values(
        DecodeCase{"null", ""}, DecodeCase{"{} trailing garbage", ""},
        DecodeCase{R"({"a":null,"b":{"unknown":1}})", ""}, DecodeCase{"", "EOF"},
        DecodeCase{"{", "unexpected EOF"},
        DecodeCase{
            "[]",
            "json: cannot unmarshal array into Go value of type map[string]shell.slotCredentials"},
        DecodeCase{R"({"a":5})",
                   "json: cannot unmarshal number into Go value of type shell.slotCredentials"}));

TEST(CredentialsDecode, MatchesFieldNamesWithoutLetterCase) {
    const auto decoded = decodeCredentials(
        R"({"s":{"FORGEJO_TOKEN":"f","Matrix_Mxid":"@x:y","matrix_token":null}})");
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The null for matrix_token leaves that field empty rather than failing.
    EXPECT_EQ(decoded->at("s"), (SlotCredentials{"f", "", "", "@x:y"}));
}

TEST(CredentialsDecode, AFieldOfTheWrongTypeFails) {
    const auto decoded = decodeCredentials(R"({"s":{"forgejo_token":7}})");
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find("json: cannot unmarshal number"), std::string::npos)
        << decoded.error().message();
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one of CredentialsTest.
class CredentialsBrokenFileTest : public CredentialsTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(CredentialsBrokenFileTest, SaveFailsAndLeavesTheFileAsItWas) {
    const std::string path =
        tmp_.writeFile("home/.config/orvak/credentials.json", GetParam(), 0600);
    const auto loaded = loadAllCredentials();
    ASSERT_FALSE(loaded);
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(loaded.error().message().rfind("parsing " + path + ": ", 0), 0u)
        << loaded.error().message();

    const auto saved = saveSlotCredentials("orvak-slot-1", "t", "", "", "");
    ASSERT_FALSE(saved);
    // The save fails at reading the old file, with the very error a load gives, and so never gets
    // to writing.
    EXPECT_EQ(saved.error().message(), loaded.error().message());
    EXPECT_EQ(tmp_.readFile("home/.config/orvak/credentials.json"), GetParam());
}

// The empty file is among the broken ones, unlike a missing file, which reads as no credentials.
INSTANTIATE_TEST_SUITE_P(Table, CredentialsBrokenFileTest,
                         ::testing::Values("", "[]", "{\"a\":", "{\"a\":{\"matrix_token\":[1]}}",
                                           "not json"));

TEST_F(CredentialsTest, AnUnreadableFileIsNeverOverwritten) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the super-user";
    }
    // Mode 0000 takes the read permission even from the owner. Treating such a file as missing
    // would replace its entries with the single new one.
    const std::string path =
        tmp_.writeFile("home/.config/orvak/credentials.json", "{\"a\":{}}", 0000);
    const auto saved = saveSlotCredentials("b", "t", "", "", "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "open " + path + ": permission denied");
    // Gives the permission back so that the content can be compared.
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    EXPECT_EQ(tmp_.readFile("home/.config/orvak/credentials.json"), "{\"a\":{}}");
}

TEST_F(CredentialsTest, PathComponentsThatAreNotDirectoriesGiveTheSystemsError) {
    tmp_.writeFile("file", "x");
    // "file" is a regular file, so the path cannot lead through it.
    env_.set("ORVAK_CREDENTIALS_PATH", tmp_.file("file/sub/creds.json"));
    const auto loaded = loadAllCredentials();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "open " + tmp_.file("file/sub/creds.json") + ": not a directory");
    const auto saved = saveSlotCredentials("k", "t", "", "", "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), loaded.error().message());

    // A link to itself never resolves, and the system gives up with its error for too many links.
    std::filesystem::create_symlink("loop", tmp_.file("loop"));
    env_.set("ORVAK_CREDENTIALS_PATH", tmp_.file("loop/creds.json"));
    const auto looped = saveSlotCredentials("k", "t", "", "", "");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message(),
              "open " + tmp_.file("loop/creds.json") + ": too many levels of symbolic links");
}

TEST_F(CredentialsTest, ADanglingLinkInThePathIsReported) {
    std::filesystem::create_symlink(tmp_.file("nowhere/x"), tmp_.file("dangling"));
    env_.set("ORVAK_CREDENTIALS_PATH", tmp_.file("dangling/creds.json"));
    // The save tries to create the missing parent directory. mkdir finds the name taken by the
    // link, though the link leads nowhere, hence "file exists".
    const auto saved = saveSlotCredentials("k", "t", "", "", "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "mkdir " + tmp_.file("dangling") + ": file exists");
}

TEST_F(CredentialsTest, ADirectoryInPlaceOfTheFileIsLeftAlone) {
    std::filesystem::create_directories(tmp_.file("creds.json/inner"));
    env_.set("ORVAK_CREDENTIALS_PATH", tmp_.file("creds.json"));
    const auto loaded = loadAllCredentials();
    ASSERT_FALSE(loaded);
    const std::string path = tmp_.file("creds.json");
    // A directory can be opened for reading, and only the read fails. That is why the message has
    // "read" inside "parsing" here and not the "open" form.
    EXPECT_EQ(loaded.error().message(), "parsing " + path + ": read " + path + ": is a directory");
    const auto saved = saveSlotCredentials("k", "t", "", "", "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), loaded.error().message());
    EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("creds.json/inner")));
}

TEST_F(CredentialsTest, ADirectoryThatCannotBeCreatedIsReported) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the super-user";
    }
    std::filesystem::create_directories(home());
    // 0500 allows looking into the directory but not creating anything in it.
    std::filesystem::permissions(home(), std::filesystem::perms(0500));
    const auto saved = saveSlotCredentials("k", "t", "", "", "");
    // Restored before the checks, since a failed ASSERT returns at once and would leave a
    // directory that cannot be written to.
    std::filesystem::permissions(home(), std::filesystem::perms(0700));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "mkdir " + home() + "/.config: permission denied");
}

// Saving from two threads and from another process at the same time loses no entry.
constexpr int kSavesPerWriter = 25;

// The concurrency test starts this very binary again, so it needs the real path of the executable.
std::string selfExecutable() {
#ifdef __APPLE__
    std::uint32_t size = PATH_MAX;
    std::string path(size, '\0');
    // size goes in as the room available; a result other than 0 means that the path did not fit.
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return {};
    }
    // path is still PATH_MAX characters long, padded with NULs. Going through c_str() cuts it at
    // the first NUL.
    return path.c_str();
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// Does two jobs: its presence tells the test below that it runs as the child, and its value is the
// prefix for the child's keys.
constexpr const char* kChildPrefixVariable = "ORVAK_TEST_CREDENTIALS_WRITER";

// Each writer has its own prefix, so no key is written twice and a missing one can only be a lost
// save. A failed ASSERT ends this writer but not the others.
void saveMany(const std::string& prefix) {
    for (int i = 0; i < kSavesPerWriter; ++i) {
        const std::string key = prefix + "-" + std::to_string(i);
        ASSERT_TRUE(saveSlotCredentials(key, "tok-" + key, "", "", "")) << key;
    }
}

// A plain TEST without the fixture, so that the saves go to the HOME handed down by the parent. In
// an ordinary run the variable is not set and the test skips itself.
TEST(CredentialsWriter, SavesFromAChildProcess) {
    const char* prefix = std::getenv(kChildPrefixVariable);
    if (prefix == nullptr) {
        GTEST_SKIP() << "runs only as the child of ConcurrentSavesLoseNothing";
    }
    saveMany(prefix);
}

TEST_F(CredentialsTest, ConcurrentSavesLoseNothing) {
    const std::string self = selfExecutable();
    // The filter limits the child to the one writer test; without it the child would run the whole
    // suite.
    auto child = orvak::testing::ChildProcess::start(
        self, {"--gtest_filter=CredentialsWriter.SavesFromAChildProcess"},
        {.cwd = {},
         .env = {{kChildPrefixVariable, "child"}, {"HOME", home()}},
         .unsetEnv = {},
         .stdinText = {}});
    ASSERT_TRUE(child) << child.error().message();
    // Each save reads the whole file and writes it back. If two savers could read the same state,
    // the later write would drop the entry of the earlier one.
    std::thread first(saveMany, "first");
    std::thread second(saveMany, "second");
    first.join();
    second.join();
    // The time limit keeps a child stuck waiting for its turn from hanging the suite.
    const auto status = (*child)->wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the child did not finish";
    // A skipped test also ends with success, so this alone does not prove that the child saved
    // anything; the count below does.
    EXPECT_TRUE(status->success()) << (*child)->readStdout() << (*child)->readStderr();

    const auto loaded = loadAllCredentials();
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Three writers with 25 saves each make 75 entries.
    EXPECT_EQ(loaded->size(), 3u * kSavesPerWriter);
    for (const char* prefix : {"first", "second", "child"}) {
        for (int i = 0; i < kSavesPerWriter; ++i) {
            const std::string key = std::string(prefix) + "-" + std::to_string(i);
            // An ASSERT, because at() on the next line would throw for a missing key.
            ASSERT_EQ(loaded->count(key), 1u) << key;
            EXPECT_EQ(loaded->at(key).forgejoToken, "tok-" + key);
        }
    }
}

}  // namespace
}  // namespace orvak::shell
