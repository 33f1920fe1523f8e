// The Debian package as a team installs it: extracted into a temporary root (dpkg-deb -x), its
// programs run from there, its systemd units pass systemd-analyze, its launchd property lists
// parse, and its bash completion completes a subcommand and a flag.

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "sys/spawn.h"

namespace orvak::testing {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, so the caller's search for
// some text fails with its own message naming the file.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a tool is on the PATH. The tests use it to skip, or in the launchd test to pick another
// tool, where dpkg-deb, man, systemd-analyze, python3, plutil or bash is not installed.
bool have(const std::string& program) { return sys::lookPath(program).has_value(); }

ChildOptions inDirectory(const std::string& directory) {
    ChildOptions options;
    options.cwd = directory;
    return options;
}

// The package built by the fixture, extracted once for the whole suite.
class PackageTest : public ::testing::Test {
protected:
    // Extracts the package once, as every test only reads the tree. Problems are not reported
    // here: the function returns early or keeps the command's result, and SetUp() turns that into
    // a skip or a failure for each test.
    static void SetUpTestSuite() {
        if (!have("dpkg-deb")) return;
        for (const auto& entry : fs::directory_iterator(ORVAK_PACKAGE_DIR)) {
            // The last .deb found is kept, and the order of a directory listing is unspecified, so
            // the fixture's directory should hold a single package.
            if (entry.path().extension() == ".deb") package_ = entry.path().string();
        }
        // Leaves root_ null. That does no harm because SetUp() then fails, and GoogleTest does not
        // run a test body after a fatal failure there, so installed() is not reached.
        if (package_.empty()) return;
        root_ = std::make_unique<TempDir>();
        extracted_ = runCommand("dpkg-deb", {"-x", package_, root_->path()});
    }
    // Removes the extracted tree as soon as the suite ends, not at static destruction. Resetting a
    // null pointer is fine when nothing was extracted.
    static void TearDownTestSuite() { root_.reset(); }

    // Having no dpkg-deb is a property of the machine and skips the test; a missing package or a
    // failed extraction is a fault of the build and fails it.
    void SetUp() override {
        if (!have("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb: no Debian package here";
        ASSERT_FALSE(package_.empty()) << "no package in " << ORVAK_PACKAGE_DIR;
        ASSERT_EQ(extracted_.exitCode, 0) << extracted_.err;
    }

    // Takes a path relative to the file system root, without a leading slash: "usr/bin/orvak"
    // becomes that path below the temporary directory. It needs root_, so it may only be used from
    // test bodies.
    static std::string installed(const std::string& relative) {
        return root_->path() + "/" + relative;
    }

    // Static because the suite's setup has no fixture object, and shared by all tests. A test that
    // has to change a file must work on a copy, as the systemd test does.
    static inline std::string package_;
    static inline std::unique_ptr<TempDir> root_;
    static inline CommandResult extracted_;
};

TEST_F(PackageTest, ProgramsRunFromTheInstalledTree) {
    const auto orvak = runCommand(installed("usr/bin/orvak"), {"--help"});
    EXPECT_EQ(orvak.exitCode, 0) << orvak.err;
    EXPECT_NE(orvak.out.find("OLMA orvak monorepo toolkit\n"), std::string::npos) << orvak.out;
    EXPECT_NE(orvak.out.find("  dispatcher "), std::string::npos);

    const auto relay = runCommand(installed("usr/bin/orvak-relay"), {"--help"});
    EXPECT_EQ(relay.exitCode, 0) << relay.err;
    EXPECT_NE(relay.out.find("Usage:\n  orvak-relay [flags]\n"), std::string::npos) << relay.out;

    // The demo program may be built alongside the others but must not be shipped.
    EXPECT_FALSE(fs::exists(installed("usr/bin/orvak-demo")));
}

TEST_F(PackageTest, HoldsServicesCompletionManPagesAndSettings) {
    for (const char* file : {
             "usr/lib/systemd/system/orvak-relay.service",
             "usr/lib/systemd/system/orvak-dispatcher.service",
             "usr/lib/systemd/system/orvak-wakeup@.service",
             "usr/lib/sysusers.d/orvak.conf",
             "usr/lib/tmpfiles.d/orvak.conf",
             "usr/share/orvak/launchd/internal.olma.orvak.relay.plist",
             "usr/share/orvak/launchd/internal.olma.orvak.dispatcher.plist",
             "usr/share/orvak/launchd/internal.olma.orvak.wakeup.orvak-slot-1.plist",
             "usr/share/bash-completion/completions/orvak",
             "usr/share/zsh/vendor-completions/_orvak",
             "usr/share/fish/vendor_completions.d/orvak.fish",
             "usr/share/man/man1/orvak.1",
             "usr/share/man/man1/orvak-dispatcher-run.1",
             "usr/share/man/man1/orvak-agent-wakeup.1",
             "usr/share/man/man1/orvak-relay.1",
             "usr/share/orvak/env/relay.env",
             "usr/share/orvak/env/dispatcher.env",
             "usr/share/orvak/env/wakeup.env",
         }) {
        EXPECT_TRUE(fs::is_regular_file(installed(file))) << file;
    }
    // The completion scripts are the program's own.
    const auto zsh = runCommand(installed("usr/bin/orvak"), {"completion", "zsh"});
    // Compared in full with what the packaged program prints, so a completion file left over from
    // an earlier build of the commands is noticed.
    EXPECT_EQ(readText(installed("usr/share/zsh/vendor-completions/_orvak")), zsh.out);
    // Manual page source writes a literal hyphen as \-, and each backslash is doubled again in the
    // C++ string; the flag is --state-file.
    EXPECT_NE(
        readText(installed("usr/share/man/man1/orvak-dispatcher-run.1")).find("\\-\\-state\\-file"),
        std::string::npos);

    // Dependencies come from the linked libraries.
    const auto depends = runCommand("dpkg-deb", {"-f", package_, "Depends"});
    EXPECT_EQ(depends.exitCode, 0) << depends.err;
    for (const char* library : {"libc6", "libcurl4", "libstdc++6"}) {
        // A search for the bare name, so a version bound or a suffix after the name does not
        // matter.
        EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;
    }
}

TEST_F(PackageTest, ManPagesHaveTheirSectionsAndFitEightyColumns) {
    // A page by its name without the section suffix, with pieces of manual page source it has to
    // contain. Hyphens in them are written as \- where the source escapes them.
    struct Page {
        std::string name;
        std::vector<std::string> mentions;
    };
    const std::vector<Page> pages = {
        {"orvak", {".SH \"EXIT STATUS\"", ".SH \"SEE ALSO\"", ".BR orvak\\-dispatcher (1)"}},
        {"orvak-dispatcher-run",
         {".SH ENVIRONMENT", ".B FORGEJO_TOKEN", ".B ORVAK_RELAY_TOKEN", ".SH FILES",
          "/etc/orvak/dispatcher.env", ".SH \"EXIT STATUS\"", ".BR orvak\\-relay (1)"}},
        {"orvak-agent-wakeup",
         {".B ORVAK_ADVERTISE_ADDR", ".I /tmp/wakeup\\-<slot>.log", ".B ORVAK_SLOT_KEY",
          ".SH \"SEE ALSO\""}},
        {"orvak-relay",
         {".B ORVAK_RELAY_SECRET", ".B ORVAK_RELAY_LISTEN", "/etc/orvak/relay.env",
          ".BR orvak\\-dispatcher\\-run (1)"}},
        {"orvak-dispatcher-free",
         {".B ORVAK_WAKEUP_KEY", "\\-\\-url", ".BR orvak\\-agent\\-done (1)"}},
        {"orvak-codesearch", {".B SOURCEBOT_TOKEN"}},
        {"orvak-pr-create", {".B FORGEJO_TOKEN", ".BR orvak\\-pr (1)"}},
    };
    for (const Page& page : pages) {
        // A page that is missing reads as empty, so each of its expected pieces is then reported
        // as lacking.
        const std::string text = readText(installed("usr/share/man/man1/" + page.name + ".1"));
        for (const std::string& mention : page.mentions) {
            EXPECT_NE(text.find(mention), std::string::npos) << page.name << " lacks " << mention;
        }
    }
    // Every page has the sections a reader looks for.
    for (const auto& entry : fs::directory_iterator(installed("usr/share/man/man1"))) {
        const std::string text = readText(entry.path());
        for (const char* section :
             {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SH ENVIRONMENT",
              ".SH FILES", ".SH EXAMPLES", ".SH \"EXIT STATUS\"", ".SH \"SEE ALSO\""}) {
            EXPECT_NE(text.find(section), std::string::npos)
                << entry.path().filename() << " lacks " << section;
        }
    }
    // The skip comes after the checks on the source text, so those still run on a machine without
    // man.
    if (!have("man")) GTEST_SKIP() << "no man to render the pages";
    // Every page, as man shows it in 80 columns, fits them.
    for (const auto& entry : fs::directory_iterator(installed("usr/share/man/man1"))) {
        // MANWIDTH fixes the width whatever the terminal, and the empty MAN_KEEP_FORMATTING lets
        // man drop bold and underline codes, which would otherwise count as columns. The path is
        // passed as $1 and not pasted into the command, so it needs no quoting; the word "sh"
        // before it fills $0.
        const auto shown =
            runCommand("sh", {"-c", "MANWIDTH=80 MAN_KEEP_FORMATTING= man -l \"$1\" 2>&1", "sh",
                              entry.path().string()});
        ASSERT_EQ(shown.exitCode, 0) << shown.out;
        std::istringstream lines(shown.out);
        for (std::string line; std::getline(lines, line);) {
            // Characters, not bytes: the pages show a few UTF-8 hyphens and quotes.
            std::size_t columns = 0;
            // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The hyphen
            // stored as E2 80 90 adds 1 for E2 and 0 for the other two bytes, so it takes one
            // column.
            for (const unsigned char c : line) columns += (c & 0xC0) != 0x80 ? 1 : 0;
            EXPECT_LE(columns, 80u) << entry.path().filename() << ": " << line;
        }
    }
}

// The lines of a section of a page as man shows it, without the page's indentation.
std::vector<std::string> renderedSection(const std::string& page, const std::string& title) {
    const auto shown =
        runCommand("sh", {"-c", "MANWIDTH=80 MAN_KEEP_FORMATTING= man -l \"$1\" 2>&1", "sh", page});
    std::vector<std::string> lines;
    std::istringstream text(shown.out);
    bool inside = false;
    for (std::string line; std::getline(text, line);) {
        // Section titles start in the first column and their text is indented, so an unindented
        // line either opens the wanted section or closes it. After "EXAMPLES" lines are collected;
        // at "SEE ALSO" the comparison is false and collecting stops.
        if (!line.empty() && line.front() != ' ') {
            inside = line == title;
            continue;
        }
        // Blank lines are dropped here and in helpExamples(), so the two lists can be compared
        // although man and the help text space their examples differently.
        if (inside && !line.empty()) lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return lines;
}

// The lines of the "Examples:" block of a help text, without their indentation.
std::vector<std::string> helpExamples(const std::string& help) {
    std::vector<std::string> lines;
    std::istringstream text(help);
    bool inside = false;
    for (std::string line; std::getline(text, line);) {
        if (line == "Examples:") {
            // The heading only switches collecting on. After it, lines indented by two spaces or
            // more are taken, blank ones are passed over, and the first other line ends the block.
            inside = true;
        } else if (inside && line.rfind("  ", 0) == 0) {
            lines.push_back(line.substr(line.find_first_not_of(' ')));
        } else if (inside && !line.empty()) {
            break;
        }
    }
    return lines;
}

TEST_F(PackageTest, ManPageExamplesPasteAsTheHelpShowsThem) {
    if (!have("man")) GTEST_SKIP() << "no man to render the pages";
    // A page's name next to the words of the command it documents, so the page and the output of
    // --help can be set side by side.
    struct Page {
        std::string name;
        std::vector<std::string> words;
    };
    for (const Page& page : {Page{"orvak-dispatcher-run", {"dispatcher", "run"}},
                             Page{"orvak-forgejo-provision", {"forgejo", "provision"}},
                             Page{"orvak-issue-view", {"issue", "view"}}}) {
        std::vector<std::string> args = page.words;
        args.push_back("--help");
        const auto help = runCommand(installed("usr/bin/orvak"), args);
        ASSERT_EQ(help.exitCode, 0) << help.err;
        const auto expected = helpExamples(help.out);
        // Both helpers return an empty list when they find no examples, and two empty lists would
        // compare equal, so the help must have some.
        ASSERT_FALSE(expected.empty()) << page.name;
        // Equality line by line means man has neither wrapped a command nor hyphenated it nor
        // changed its quotes, any of which would break it when pasted into a shell.
        EXPECT_EQ(renderedSection(installed("usr/share/man/man1/" + page.name + ".1"), "EXAMPLES"),
                  expected)
            << page.name;
    }
    // A command line too long for the page is continued as a shell continues it.
    const auto broadcast =
        renderedSection(installed("usr/share/man/man1/orvak-dispatcher-broadcast.1"), "EXAMPLES");
    ASSERT_FALSE(broadcast.empty());
    // Every line but the last has to end in a backslash. Calling back() is fine here because
    // renderedSection() leaves out blank lines.
    for (std::size_t i = 0; i + 1 < broadcast.size(); ++i) {
        EXPECT_EQ(broadcast[i].back(), '\\') << broadcast[i];
    }
    // The quoted message stays whole on the last line; a break inside the quotes would become part
    // of the message.
    EXPECT_EQ(broadcast.back(),
              "\"Please restart your wakeup listener: brew reinstall orvak-ostrel\"");
}

// Each unit with the settings it must carry.
struct UnitExpectation {
    // The unit's file name as packaged, and settings that must each appear as a complete line.
    std::string file;
    std::vector<std::string> lines;
};

TEST_F(PackageTest, SystemdUnitsVerifyAndCarryTheirSettings) {
    // Expected of all three units, and added to each one's own list in the loop below.
    const std::vector<std::string> hardening = {"Restart=on-failure", "NoNewPrivileges=yes",
                                                "ProtectSystem=strict", "ProtectHome=yes"};
    // The relay and the dispatcher get the deployment key; a slot's listener only its own key.
    const std::string deploymentKey = "LoadCredential=wakeup-key:/etc/orvak/wakeup-key";
    const std::vector<UnitExpectation> units = {
        {"orvak-relay.service",
         {"EnvironmentFile=/etc/orvak/relay.env", "ExecStart=/usr/bin/orvak-relay",
          "DynamicUser=yes", "StateDirectory=orvak-relay", "PrivateTmp=yes",
          "Environment=ORVAK_RELAY_STATE_FILE=/var/lib/orvak-relay/relay-state.json",
          deploymentKey}},
        {"orvak-dispatcher.service",
         {"EnvironmentFile=/etc/orvak/dispatcher.env",
          "ExecStart=/usr/bin/orvak dispatcher run --state-file "
          "/var/lib/orvak-dispatcher/dispatcher-state.json $ORVAK_DISPATCHER_ARGS",
          "DynamicUser=yes", "StateDirectory=orvak-dispatcher", "PrivateTmp=yes", deploymentKey}},
        {"orvak-wakeup@.service",
         {"EnvironmentFile=/etc/orvak/wakeup.env",
          "ExecStart=/usr/bin/orvak agent wakeup --all $ORVAK_WAKEUP_ARGS", "User=orvak",
          "WorkingDirectory=/srv/orvak/orvak-slot-%i",
          "LoadCredential=slot-key:/etc/orvak/slot-key-%i"}},
    };
    // The changed copies go into a directory of their own, which leaves the extracted tree as it
    // was for the other tests.
    TempDir copies;
    std::vector<std::string> toVerify;
    for (const UnitExpectation& unit : units) {
        const std::string text = readText(installed("usr/lib/systemd/system/" + unit.file));
        std::vector<std::string> expected = unit.lines;
        expected.insert(expected.end(), hardening.begin(), hardening.end());
        for (const std::string& line : expected) {
            // The newline on each side pins a whole line. Without them
            // "ExecStart=/usr/bin/orvak-relay" would also match a line with flags after it, and a
            // setting that is commented out would pass.
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos)
                << unit.file << " lacks " << line;
        }
        // systemd-analyze checks that the programs exist: point it at the extracted ones.
        const std::string copy =
            std::regex_replace(text, std::regex("=/usr/bin/"), "=" + installed("usr/bin/"));
        copies.writeFile(unit.file, copy);
        // A template cannot be checked without an instance. The copy is saved under its template
        // name, and the path handed over names instance 1, which systemd resolves to the template
        // beside it, putting 1 in place of %i.
        toVerify.push_back(unit.file == "orvak-wakeup@.service"
                               ? copies.file("orvak-wakeup@1.service")
                               : copies.file(unit.file));
    }
    if (!have("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
    // The documentation entries are left unchecked, since the manual pages are not installed on
    // the machine that runs the test.
    std::vector<std::string> args = {"verify", "--man=no"};
    args.insert(args.end(), toVerify.begin(), toVerify.end());
    const auto verified =
        runCommand("systemd-analyze", args, inDirectory(copies.path()), std::chrono::seconds{30});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    // Unknown keys and bad values are only warnings: any output is a finding.
    EXPECT_EQ(verified.err, "");
    EXPECT_EQ(verified.out, "");
}

// Takes the directory from the unit instead of repeating it here, so the unit and the program's
// way of finding its slot cannot drift apart.
TEST_F(PackageTest, WakeupUnitFindsItsSlotFromItsWorkingDirectory) {
    const std::string text = readText(installed("usr/lib/systemd/system/orvak-wakeup@.service"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("\nWorkingDirectory=([^\n]*)\n")));
    // Instance 3 of the template, under a temporary directory instead of /.
    const std::string directory = std::regex_replace(match[1].str(), std::regex("%i"), "3");
    TempDir base;
    // The directory from the unit is absolute, so it is appended to the temporary path without
    // another slash.
    fs::create_directories(base.path() + directory + "/src");
    // No slot is given on the command line; the program has to work it out from the directory it
    // is started in.
    const auto info = runCommand(installed("usr/bin/orvak"), {"agent", "slot-info"},
                                 inDirectory(base.path() + directory));
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("orvak-slot-3"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("20001"), std::string::npos) << info.out;
}

TEST_F(PackageTest, LaunchdPropertyListsParse) {
    const std::string dir = installed("usr/share/orvak/launchd");
    // Every plist must parse, name itself by its file name, restart on failure and start a
    // shell script that runs an installed program.
    const std::string check = R"(
import os, plistlib, sys
for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        plist = plistlib.load(f)
    assert plist["Label"] + ".plist" == name, name
    assert plist["KeepAlive"]["SuccessfulExit"] is False, name
    assert plist["RunAtLoad"] is True, name
    program = plist["ProgramArguments"]
    assert program[:2] == ["/bin/sh", "-c"], name
    assert "exec \"/usr/bin/orvak" in program[2], name
    print(name)
    print(program[2], file=sys.stderr)
)";
    if (have("python3")) {
        // The script prints file names on stdout and the shell commands on stderr, so one run
        // serves both checks below. The names are sorted there, which makes the expected list
        // independent of the directory's order.
        const auto parsed = runCommand("python3", {"-c", check, dir});
        EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
        EXPECT_EQ(parsed.out,
                  "internal.olma.orvak.dispatcher.plist\ninternal.olma.orvak.relay.plist\n"
                  "internal.olma.orvak.wakeup.orvak-slot-1.plist\n");
        // The scripts are valid shell.
        std::istringstream scripts(parsed.err);
        // Each line of stderr is taken as one script, so the commands in the property lists have
        // to stay on a single line.
        for (std::string script; std::getline(scripts, script);) {
            // With -n the shell only parses the text, so no service is started.
            const auto syntax = runCommand("sh", {"-n", "-c", script});
            EXPECT_EQ(syntax.exitCode, 0) << script << "\n" << syntax.err;
        }
    } else if (have("plutil")) {
        // plutil checks only that the files are well formed; the settings and the shell commands
        // are examined only where python3 is present.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const auto linted = runCommand("plutil", {"-lint", entry.path().string()});
            EXPECT_EQ(linted.exitCode, 0) << linted.out << linted.err;
        }
    } else {
        GTEST_SKIP() << "neither python3 nor plutil";
    }
}

TEST_F(PackageTest, BashCompletionCompletesSubcommandsAndFlags) {
    if (!have("bash")) GTEST_SKIP() << "no bash";
    // Sources the installed script, then asks its completion function as bash would.
    const std::string script = R"(
source "$1" || exit 1
complete -p orvak >/dev/null || exit 2
fn=$(complete -p orvak | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
ask() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); "$fn"; printf '%s\n' "${COMPREPLY[@]}"; echo --; }
ask "$2" dis
ask "$2" dispatcher run --state
)";
    // No startup files are read, so the user's own completions stay out. The word "bash" fills $0,
    // the completion script is $1 and the extracted program $2. The script exits with 1 if it
    // cannot be sourced and 2 if it registers nothing for orvak. The cursor is put on the last
    // word: index 1 for "dis", index 3 for "--state".
    const auto completed =
        runCommand("bash", {"--norc", "--noprofile", "-c", script, "bash",
                            installed("usr/share/bash-completion/completions/orvak"),
                            installed("usr/bin/orvak")});
    EXPECT_EQ(completed.exitCode, 0) << completed.err;
    // The script prints -- after each request, so this holds each to exactly one suggestion: "dis"
    // gives dispatcher, and "--state" gives --state-file.
    EXPECT_EQ(completed.out, "dispatcher\n--\n--state-file\n--\n") << completed.err;
}

}  // namespace
}  // namespace orvak::testing
