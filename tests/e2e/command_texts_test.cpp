// Every text the command tree prints about itself — each command's help, the completion
// candidates of its subcommands and flags, and the suggestion for a misspelt subcommand — compared
// byte for byte with the committed record in tests/fixtures/command-texts/. A change to a help
// text shows up here as a diff; when it is meant, run the test with ORVAK_RECORD_COMMAND_TEXTS=1
// to write the record again and commit it with the change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvak {
namespace {

const std::string kRecordPath =
    std::string(ORVAK_FIXTURES_DIR) + "/command-texts/command_texts.txt";

// The settings that change defaults shown in help are left out, so that the texts are the
// built-in ones on every machine.
testing::ChildOptions plainEnvironment() {
    testing::ChildOptions options;
    options.unsetEnv = {"ORVAK_BOT_EMAIL_DOMAIN",   "ORVAK_FORGEJO_HOST", "ORVAK_MATRIX_HOMESERVER",
                        "ORVAK_MATRIX_SERVER_NAME", "ORVAK_RELAY_URL",    "ORVAK_SOURCEBOT_HOST"};
    options.env = {{"HOME", "/nonexistent"}};
    return options;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The names listed under "Available Commands:" in a help text.
std::vector<std::string> listedSubcommands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line == "Available Commands:") {
            inList = true;
        } else if (inList && line.rfind("  ", 0) == 0) {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (inList) {
            break;
        }
    }
    return names;
}

class CommandTextRecorder {
public:
    void visit(const std::vector<std::string>& path) {
        std::vector<std::string> words = path;
        words.push_back("--help");
        const std::string help = record(words);

        std::vector<std::string> complete = {"__complete"};
        complete.insert(complete.end(), path.begin(), path.end());
        complete.push_back("");
        record(complete);
        complete.back() = "--";
        record(complete);

        const std::vector<std::string> children = listedSubcommands(help);
        if (!children.empty() && children.front().size() > 2) {
            std::vector<std::string> misspelt = path;
            misspelt.push_back(children.front().substr(0, children.front().size() - 1));
            record(misspelt);
        }
        for (const auto& child : children) {
            if (child == "help") continue;
            std::vector<std::string> childPath = path;
            childPath.push_back(child);
            visit(childPath);
        }
    }

    const std::string& text() const { return text_; }
    int commandsRun() const { return commandsRun_; }

    // Runs orvak with `words` and appends what it printed; returns its standard output.
    std::string record(const std::vector<std::string>& words) {
        const auto result = testing::runCommand(ORVAK_BINARY, words, plainEnvironment());
        EXPECT_FALSE(result.timedOut) << joined(words);
        ++commandsRun_;
        text_ += "==== orvak " + joined(words) + " (exit " + std::to_string(result.exitCode) +
                 ")\n" + result.out;
        if (!result.err.empty()) text_ += "---- stderr\n" + result.err;
        return result.out;
    }

private:
    std::string text_;
    int commandsRun_ = 0;
};

TEST(CommandTexts, EveryHelpCompletionAndSuggestionTextIsAsRecorded) {
#if defined(ORVAK_SANITIZED)
    // A comparison of texts: the plain build makes it; the help paths run under the sanitizers in
    // the suites that call each command.
    GTEST_SKIP() << "the texts are compared in the plain build";
#endif
    CommandTextRecorder recorder;
    recorder.visit({});
    for (const char* shell : {"bash", "zsh", "fish"}) recorder.record({"completion", shell});
    ASSERT_GT(recorder.commandsRun(), 100) << "the walk found too few commands:\n"
                                           << recorder.text();

    if (std::getenv("ORVAK_RECORD_COMMAND_TEXTS") != nullptr) {
        std::ofstream(kRecordPath, std::ios::binary) << recorder.text();
        GTEST_SKIP() << "recorded " << kRecordPath;
    }
    std::ifstream file(kRecordPath, std::ios::binary);
    ASSERT_TRUE(file) << "no record at " << kRecordPath;
    std::ostringstream recorded;
    recorded << file.rdbuf();

    std::istringstream want(recorded.str());
    std::istringstream got(recorder.text());
    std::string wantLine;
    std::string gotLine;
    for (int line = 1;; ++line) {
        const bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
        const bool moreGot = static_cast<bool>(std::getline(got, gotLine));
        if (!moreWanted && !moreGot) break;
        ASSERT_EQ(gotLine, wantLine)
            << "first difference at line " << line << " of " << kRecordPath;
    }
    EXPECT_EQ(recorder.text(), recorded.str());
}

}  // namespace
}  // namespace orvak
