// Text from servers never reaches the terminal as control characters: every command that calls a
// service, shown a failure whose answer body carries escape sequences, and the listings and views
// that print what servers store (titles, bodies, names, logs), filled with them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/forgejo_harness.h"
#include "e2e/orvak_run.h"
#include "e2e/service_commands.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace orvak {
namespace {

using e2e::firstControlByte;

// Retitles the window, clears the screen, opens a hyperlink and hides the cursor.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x1b]8;;http://x\x1b\\link\x1b[?25l\xc2\x9b";
// How kHostile must look once made harmless: a control byte below 0x20 becomes a caret and the
// byte plus 0x40, so 0x1b shows as ^[ and 0x07 as ^G. The last two bytes, c2 9b, encode U+009B,
// which is 0x1b with the high bit set and so shows as M-^[.
const std::string kHostileShown = "^[]0;owned^G^[[2J^[]8;;http://x^[\\link^[[?25lM-^[";

// Runs once per entry of serviceCommands(), each time with a fresh directory and a fresh server
// that knows no route.
class HostileErrorBodyE2E : public ::testing::TestWithParam<e2e::ServiceCommand> {
protected:
    HostileErrorBodyE2E() {
        server_.setFallback([](const testing::RecordedRequest&) {
            // The hostile text stands in front so that it falls inside the part of the body that
            // survives the cut; the 10000 x's behind it make the body far longer than 4 KiB.
            return testing::FakeResponse::text(500, kHostile + std::string(10000, 'x'));
        });
    }

    testing::TempDir tmp_;
    testing::FakeHttpServer server_;
};

TEST_P(HostileErrorBodyE2E, FailsShowingTheBodyHarmlessAndCut) {
    testing::ChildOptions options = e2e::optionsIn(tmp_, "work");
    const auto peerEnv = e2e::peerEnvironment(server_.url());
    // Appended, because optionsIn has already put HOME and PWD into env.
    options.env.insert(options.env.end(), peerEnv.begin(), peerEnv.end());
    options.unsetEnv = e2e::peerUnsetEnvironment();

    // withPeer fills the placeholders in the arguments. Entries without one, such as matrix_send,
    // find the server through peerEnvironment alone.
    const auto result = e2e::runOrvak(e2e::withPeer(GetParam().args, server_.url()), options);

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(firstControlByte(result.out), "");
    EXPECT_EQ(firstControlByte(result.err), "");
    // A run of 4097 x's could only come from more than 4096 bytes of the body. This is an upper
    // bound: a shorter excerpt passes too.
    EXPECT_EQ(result.err.find(std::string(4097, 'x')), std::string::npos)
        << "the body is cut at 4 KiB";
}

// GoogleTest builds the test's name from this string and takes only letters, digits and
// underscores, so names in the table must keep to those and be unique.
INSTANTIATE_TEST_SUITE_P(Commands, HostileErrorBodyE2E, ::testing::ValuesIn(e2e::serviceCommands()),
                         [](const auto& c) { return std::string(c.param.name); });

constexpr const char* kHostileRepo = "dorvel/orvak";

// Adds nothing to ForgejoE2E; it only gives these tests a suite name of their own.
class HostileTextE2E : public ForgejoE2E {};

TEST_F(HostileTextE2E, ViewsAndListingsShowControlCharactersInCaretNotation) {
    forge_.addIssue(kHostileRepo, 7,
                    {{"title", "t" + kHostile}, {"body", "line one\r\nline two" + kHostile}});
    forge_.addComment(kHostileRepo, 7, {{"body", "c" + kHostile}});
    forge_.addPull(kHostileRepo, 3, {{"title", "p" + kHostile}, {"body", kHostile}, {"head", "b"}});
    forge_.addRun(kHostileRepo, {{"id", 5},
                                 {"index_in_repo", 862},
                                 {"title", "r" + kHostile},
                                 {"event", "push"},
                                 {"prettyref", "main"},
                                 {"status", "success"}});
    // run_number matches the run's index_in_repo, 862, not its id, 5. The same 862 is what --run
    // takes below.
    forge_.addTask(kHostileRepo, {{"id", 1326}, {"run_number", 862}, {"name", "n" + kHostile}});
    const std::string dir = plainDir("plain");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"issue", "view", "7", "--repo", kHostileRepo, "--comments"},
             {"pr", "view", "3", "--repo", kHostileRepo},
             {"pr", "list", "--repo", kHostileRepo},
             {"ci", "logs", "--repo", kHostileRepo, "--branch", "main"},
             {"ci", "logs", "--repo", kHostileRepo, "--run", "862"},
         }) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto result = run(dir, at(args));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(firstControlByte(result.out), "");
        EXPECT_EQ(firstControlByte(result.err), "");
        // Output that dropped the hostile text altogether would pass the two checks above; this
        // one proves that it was printed, in its visible form.
        EXPECT_NE(result.out.find("^[]0;owned^G"), std::string::npos) << result.out;
    }
    const auto issue = run(dir, at({"issue", "view", "7", "--repo", kHostileRepo}));
    // The carriage return before the newline has to vanish; shown in caret notation it would leave
    // ^M at the end of "line one".
    EXPECT_NE(issue.out.find("line one\nline two" + kHostileShown), std::string::npos)
        << "a line ended the Windows way ends as a line\n"
        << issue.out;
}

// These characters are not control bytes, so firstControlByte does not notice them and the test
// compares whole strings instead.
TEST_F(HostileTextE2E, ViewsShowWhatATerminalWouldHide) {
    // U+200D occurs twice. After U+200B it joins nothing and must be shown as <U+200D>; between
    // the two emoji it forms one picture and must stay as it is.
    const std::string hidden =
        "fix typo \u200b\u200d and \u202egnirts\u202c\U000E0041 \U0001F469\u200d\U0001F4BB";
    const std::string shown =
        "fix typo <U+200B><U+200D> and <U+202E>gnirts<U+202C><U+E0041> \U0001F469\u200d\U0001F4BB";
    forge_.addIssue(kHostileRepo, 8, {{"title", hidden}, {"body", hidden}});
    forge_.addComment(kHostileRepo, 8, {{"body", hidden}});
    const auto result =
        run(plainDir("plain"), at({"issue", "view", "8", "--repo", kHostileRepo, "--comments"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("\u202e"), std::string::npos) << result.out;
    std::size_t count = 0;
    // Going on from at + 1 counts no match twice, since "fix typo" occurs once in the text and
    // matches cannot overlap.
    for (auto at = result.out.find(shown); at != std::string::npos;
         at = result.out.find(shown, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << "title, body and comment\n" << result.out;
}

TEST_F(HostileTextE2E, CiLogsDropEverySequenceOffATerminalAndGiveTheLogAsStoredWhenAsked) {
    // The full path is looked up first, because the PATH given to orvak below holds nothing but
    // the temporary bin directory.
    const std::string zstd = [] {
        const auto which = testing::runCommand("/bin/sh", {"-c", "command -v zstd"});
        return which.out.substr(0, which.out.find('\n'));
    }();
    testing::TempDir bin;
    std::filesystem::create_symlink(zstd, bin.file("zstd"));
    extraEnv_ = {{"PATH", bin.path()}};
    // Three kinds of input: plain colours, the hostile text, and a second line whose codes conceal
    // one half of a word and make the other blink.
    const std::string log =
        "\x1b[1;31mred\x1b[0m plain " + kHostile + "\n\x1b[1;8;31mhid\x1b[5mden\x1b[0m\n";
    const std::string plain = tmp_.writeFile("1326.log", log);
    ASSERT_EQ(testing::runCommand(zstd, {"-q", "-f", plain, "-o", plain + ".zst"}).exitCode, 0);
    testing::writeFakeKubectl(bin, plain + ".zst");
    const std::string dir = plainDir("plain");

    // Not a terminal: no colours, and nothing of the other sequences.
    const auto shown = run(dir, at({"ci", "logs", "--task", "1326", "--logs"}));
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // Traced through the log: the colour codes, title, clear-screen, hyperlink and cursor
    // sequences go, while the hyperlink's text "link" stays. The lone U+009B starts no complete
    // sequence and shows as M-^[. The concealed "hid" and blinking "den" come out as "hidden".
    EXPECT_EQ(shown.out, "red plain linkM-^[\nhidden\n");

    const auto raw = run(dir, at({"ci", "logs", "--task", "1326", "--logs", "--raw"}));
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    // With --raw the bytes must equal what was compressed, escape sequences included.
    EXPECT_EQ(raw.out, log);
}

}  // namespace
}  // namespace orvak
