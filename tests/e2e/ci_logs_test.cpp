// `ci logs` and `ci workflow` run as a user would, against the fake Forgejo API, a stand-in
// kubectl and the real zstd.

#include <sys/resource.h>

#include "forgejo_harness.h"

namespace orvak {
namespace {

using nlohmann::json;

// Starts the built program as a child process and compares its exit code, its two output streams
// and the HTTP requests the fake forge received. A test first fills forge_ with runs, tasks, pull
// requests or workflows; where logs are read, it also puts a kubectl script into bin_ that answers
// with a zstd file. The program then runs with bin_ and tools_ as its whole PATH, so listings come
// over the API while log bytes come through kubectl and zstd. Setup has to precede the call it
// serves, and requests().back() has to be read before the next call, because it is simply the
// latest request.
constexpr const char* kRepo = "dorvel/orvak";

class CiE2E : public ForgejoE2E {
protected:
    CiE2E() {
        // Only the stand-in kubectl (in bin_) and zstd are on the search path.
        const auto which = testing::runCommand("/bin/sh", {"-c", "command -v zstd"});
        // The shell's answer ends in a newline, which would otherwise become part of the path.
        std::string zstd = which.out.substr(0, which.out.find('\n'));
        // A link in a directory of its own exposes zstd without the rest of the directory it is
        // installed in, which could hold a real kubectl.
        std::filesystem::create_symlink(zstd, tools_.file("zstd"));
        zstd_ = zstd;
        extraEnv_ = {{"PATH", bin_.path() + ":" + tools_.path()}};
    }

    // Writes the text to a file in tmp_ and returns the path of its zstd form, so "1326.log" gives
    // a path ending in "1326.log.zst". The -f flag lets a test reuse a name by overwriting the
    // earlier output. A failed compression is a non-fatal expectation: the path is returned all
    // the same, and the test goes on.
    std::string compressed(const std::string& name, const std::string& text) {
        const std::string plain = tmp_.writeFile(name, text);
        const auto made = testing::runCommand(zstd_, {"-q", "-f", plain, "-o", plain + ".zst"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return plain + ".zst";
    }

    // Puts "ci" in front of the arguments, so ci({"logs"}) runs `ci logs`.
    testing::CommandResult ci(std::vector<std::string> args) {
        args.insert(args.begin(), "ci");
        return run(plainDir("plain"), at(args));
    }

    // Adds four runs whose id and index_in_repo differ on purpose (101 to 104 against 860 to 863),
    // so that a table showing the wrong number fails. Two runs are on main, one is on fix/y and
    // one has the reference "#42", which is how a pull request's run appears here. The last title
    // has 41 letters, one more than the 40 columns a title may take.
    void addRuns() {
        // With the server's filter off, a correct table proves that the program itself drops the
        // runs of other branches.
        forge_.ignoreRefFilter(true);  // an older server: every branch's runs come back
        forge_.addRun(kRepo, {{"id", 101},
                              {"index_in_repo", 860},
                              {"prettyref", "main"},
                              {"title", "chore: bump"},
                              {"event", "push"}});
        forge_.addRun(kRepo, {{"id", 102},
                              {"index_in_repo", 861},
                              {"prettyref", "fix/y"},
                              {"title", "fix: the flaky test"},
                              {"status", "failure"}});
        forge_.addRun(kRepo, {{"id", 103},
                              {"index_in_repo", 862},
                              {"prettyref", "#42"},
                              {"event", "pull_request"},
                              {"title", "fix: the flaky test"},
                              {"status", "running"},
                              {"updated", "2025-02-01T09:00:00Z"}});
        forge_.addRun(kRepo, {{"id", 104},
                              {"index_in_repo", 863},
                              {"prettyref", "main"},
                              {"title", std::string(41, 'T')},
                              {"updated", "2025-02-01T11:00:00Z"}});
    }

    // Holds the kubectl script, apart from zstd, so a test can replace or remove kubectl while
    // zstd stays available.
    testing::TempDir bin_;
    testing::TempDir tools_;
    // Full path of zstd, for the tests' own compression, which does not go through the PATH given
    // to the program.
    std::string zstd_;
};

// Builds the whole expected listing: header, a rule of 100 dashes, the rows as given, and the
// closing hint. Rows must arrive already padded, since nothing is aligned here.
std::string runsTable(const std::vector<std::string>& rows) {
    std::string table = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n";
    table.append(100, '-').append("\n");
    for (const auto& row : rows) table.append(row).append("\n");
    return table.append(
        "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
}

TEST_F(CiE2E, BranchRunsOnlyThoseOfTheBranch) {
    addRuns();
    // No branch is named, and the request asks for main. The server still returns all four runs;
    // 861 (fix/y) and 862 (#42) must be gone, and 863 must stand above 860 although it was added
    // later. The title of 41 letters becomes 39 letters and an ellipsis, 40 columns in all.
    const auto main = ci({"logs"});
    ASSERT_EQ(main.exitCode, 0) << main.err;
    EXPECT_EQ(main.out,
              runsTable({"863    success      2h00m00s  main           push       " +
                             std::string(39, 'T').append("\u2026"),
                         "860    success      1m35s     main           push       chore: bump"}));
    EXPECT_EQ(forge_.server().requests().back().query, "ref=refs%2Fheads%2Fmain&limit=20");

    // The server again sends four runs and none matches, so the list is empty after filtering.
    // That counts as success: exit code 0 and a message on standard output.
    const auto branch = ci({"logs", "--branch", "feat/none"});
    ASSERT_EQ(branch.exitCode, 0) << branch.err;
    EXPECT_EQ(branch.out, "no runs found\n");
    EXPECT_EQ(forge_.server().requests().back().query, "ref=refs%2Fheads%2Ffeat%2Fnone&limit=20");
}

TEST_F(CiE2E, PullRequestRuns) {
    addRuns();
    forge_.addPull(kRepo, 42, {{"head", "fix/y"}});
    // A pull request's runs are found in two ways: by its head branch, fix/y (run 861), and by the
    // reference "#42" (run 862). The branch's run comes first even though its index is lower.
    // "pull_request" is wider than the event column, so it is printed in full and moves the title
    // to the right.
    const auto result = ci({"logs", "--pr", "42"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "PR #42 \u2192 branch: fix/y\n\n" +
                  runsTable({"861    failure      1m35s     fix/y          push       fix: the "
                             "flaky test",
                             "862    running      -         #42            pull_request fix: the "
                             "flaky test"}));

    // The pull request is looked up even though --run is given as well, so an unknown number fails
    // there and run 7 is never reached.
    expectFailure(ci({"logs", "--pr", "43", "--run", "7"}),
                  R"(fetching PR: HTTP 404: {"errors":[],"message":"The target couldn't be )"
                  R"(found.","url":"https://forge.example/api/swagger"})"
                  " (the built-in default repository; set --repo)");
}

TEST_F(CiE2E, TasksOfARun) {
    // The id 5 and the index 862 belong to the same run, which lets the test tell apart the two
    // numbers that --run could mean.
    forge_.addRun(kRepo, {{"id", 5},
                          {"index_in_repo", 862},
                          {"prettyref", "main"},
                          {"title", "ci: everything"},
                          {"status", "failure"}});
    forge_.addTask(kRepo,
                   {{"id", 1327}, {"run_number", 862}, {"name", "test"}, {"status", "failure"}});
    forge_.addTask(kRepo, {{"id", 1326}, {"run_number", 862}, {"name", "build"}});
    // Belongs to run 861 and must not appear in the table of run 862.
    forge_.addTask(kRepo, {{"id", 1325}, {"run_number", 861}, {"name", "build"}});
    const auto result = ci({"logs", "--run", "862"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected = "Run 862: failure [main] ci: everything\n\nTASK_ID  STATUS       NAME\n";
    expected.append(60, '-').append(
        "\n1327     failure      test\n1326     success      build\n"
        "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
    EXPECT_EQ(result.out, expected);

    // 5 is the run's id, not its index, so no task matches. As with an empty run list, this is not
    // an error.
    const auto none = ci({"logs", "--run", "5"});
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "no tasks found for run 5\n");
}

TEST_F(CiE2E, LogsOfEveryTaskOfARun) {
    forge_.addTask(kRepo,
                   {{"id", 1327}, {"run_number", 862}, {"name", "test"}, {"status", "failure"}});
    forge_.addTask(kRepo, {{"id", 1326}, {"run_number", 862}, {"name", "build"}});
    // Only task 1326 gets a log. The directory in a log's path is the task id modulo 256 in two
    // hex digits: 1326 leaves 46, which is 2e, and 1327 leaves 47, which is 2f. The script below
    // looks at $9 because the path is the ninth argument, after exec, -n, the namespace, the
    // deployment, -c, the container, -- and cat.
    const std::string good = compressed("1326.log", "build ok\n");
    // The stand-in kubectl serves task 1326 and refuses every other path.
    bin_.writeFile(
        "kubectl",
        "#!/bin/sh\n"
        "case \"$9\" in */2e/1326.log.zst) /bin/cat '" +
            good +
            "' ;;\n"
            "*) printf 'cat: %s: No such file or directory\\n' \"$9\" >&2; exit 1 ;; esac\n",
        0755);
    // One unreadable log must not stop the others or fail the command. Both headings go to
    // standard output, the error for 1327 goes to standard error, and the exit code stays 0.
    const auto result = ci({"logs", "--run", "862", "--logs", "--log-prefix", "/logs"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        result.out,
        "=== Task 1327: test [failure] ===\n=== Task 1326: build [success] ===\nbuild ok\n\n");
    EXPECT_EQ(result.err,
              "  error fetching logs: kubectl exec cat /logs/dorvel/orvak/2f/1327.log.zst: exit "
              "status 1: cat: /logs/dorvel/orvak/2f/1327.log.zst: No such file or directory\n");
}

TEST_F(CiE2E, KubernetesNamesThatCouldBeReadAsOptionsAreRefused) {
    testing::writeFakeKubectl(bin_, compressed("1326.log", "log"));
    for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{
             {"--namespace", "--all-namespaces"},
             {"--deployment", "-it"},
             {"--container", "a b"},
         }) {
        // The form flag=value keeps a value that starts with a dash attached to its flag, so it
        // reaches the program's own check of the name.
        const auto result = ci({"logs", "--task", "1326", "--logs", flag + "=" + value});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(lastLine(result.err).rfind("invalid " + flag + " \"" + value + "\": ", 0), 0u)
            << result.err;
    }
    // The fake kubectl writes its arguments to this file, so its absence shows that kubectl was
    // not started. The names are therefore refused before any process or API request.
    EXPECT_FALSE(std::filesystem::exists(bin_.file("kubectl-args")));
    EXPECT_EQ(forge_.server().requestCount(), 0u);
}

// A log far larger than the memory it may cost: streamed through zstd and the terminal filter in
// fixed buffers. The peak resident size of the program (taken from the kernel's account of the
// largest finished child) grows by far less than the log.
TEST_F(CiE2E, ALargeLogIsStreamedInBoundedMemory) {
#if defined(ORVAK_SANITIZED)
    GTEST_SKIP() << "resident sizes under the sanitizers say nothing of the program's own";
#endif
    constexpr long kLogBytes = 128L << 20;
    const std::string big = tmp_.file("big.log.zst");
    // The shell receives the path of zstd as $0 and the output file as $1, so neither needs
    // quoting inside the script. `yes` never ends by itself; head cuts the stream at 134217728
    // bytes. The colour codes in the repeated line give the terminal filter work to do throughout.
    const auto made = testing::runCommand(
        "/bin/sh", {"-c",
                    "yes 'step output with \033[32mcolour\033[0m and text' | head -c " +
                        std::to_string(kLogBytes) + " | \"$0\" -q -1 -o \"$1\"",
                    zstd_, big});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    testing::writeFakeKubectl(bin_, big);

    testing::ChildOptions options = gitOptions();
    options.env.insert(options.env.end(),
                       {{"PATH", bin_.path() + ":" + tools_.path()}, {"FORGEJO_TOKEN", "tok"}});
    // Output goes to /dev/null rather than through ci(), so the test does not collect 128 MiB
    // itself. With exec the shell is replaced by the program.
    auto runToNull = [&](const std::string& task) {
        return testing::runCommand(
            "/bin/sh",
            {"-c", "exec \"$0\" ci logs --task \"$1\" --logs > /dev/null", ORVAK_BINARY, task},
            options);
    };
    // This figure is a high-water mark over all finished children and never falls, so the small
    // run has to be measured before the large one.
    auto peakKib = [] {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return usage.ru_maxrss;
    };
    testing::writeFakeKubectl(bin_, compressed("small.log", "small\n"));
    ASSERT_EQ(runToNull("1").exitCode, 0);
    const long before = peakKib();

    testing::writeFakeKubectl(bin_, big);
    const auto streamed = runToNull("2");
    ASSERT_EQ(streamed.exitCode, 0) << streamed.err;
    // ru_maxrss is in KiB on Linux. The division rounds down: growth of 32767 KiB gives 31 and
    // passes, 32768 KiB gives 32 and fails.
    const long grownMib = (peakKib() - before) / 1024;
    EXPECT_LT(grownMib, 32) << "a 128 MiB log cost " << grownMib << " MiB more";
}

TEST_F(CiE2E, OneTaskLogDirectly) {
    // The check mark is multi-byte UTF-8 and the text has no final newline; both must come out
    // unchanged, with nothing added at the end.
    const std::string log = "step 1\n\xe2\x9c\x93 done";
    testing::writeFakeKubectl(bin_, compressed("1326.log", log));
    const auto result = ci({"logs", "--task", "1326", "--logs", "--namespace", "prod",
                            "--deployment", "forge", "--container", "app"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, log);
    EXPECT_EQ(bin_.readFile("kubectl-args"),
              "exec\n-n\nprod\ndeployment/forge\n-c\napp\n--\ncat\n"
              "/data/gitea/actions_log/dorvel/orvak/2e/1326.log.zst\n");
    // With --task the log path follows from the repository and the id alone, so the forge is not
    // asked.
    EXPECT_EQ(forge_.server().requestCount(), 0u);

    // kubectl succeeds here but delivers bytes that are not zstd, so the failure has to come from
    // the decompression step, with nothing on standard output.
    testing::writeFakeKubectl(bin_, tmp_.writeFile("junk", "not zstd at all"));
    const auto corrupt = ci({"logs", "--task", "1326", "--logs"});
    EXPECT_EQ(corrupt.exitCode, 1);
    EXPECT_EQ(corrupt.out, "");
    EXPECT_EQ(lastLine(corrupt.err).rfind("zstd decompress: exit status 1: ", 0), 0u)
        << corrupt.err;

    // PATH holds nothing but bin_ and tools_, so once this file is gone no kubectl can be found.
    // Task 5 also shows the zero padding of the directory: 05.
    std::filesystem::remove(bin_.file("kubectl"));
    expectFailure(ci({"logs", "--task", "5", "--logs"}),
                  "kubectl exec cat /data/gitea/actions_log/dorvel/orvak/05/5.log.zst: exec: "
                  "\"kubectl\": executable file not found in $PATH");
    // kubectl is still missing, yet the token error is the one reported: the token is checked
    // first, even on this route that sends no API request.
    unsetToken_ = true;
    expectFailure(ci({"logs", "--task", "5", "--logs"}),
                  "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CiE2E, Workflows) {
    forge_.addIssue(kRepo, 1, {});  // the repository exists, its workflow directory does not
    const auto missing = ci({"workflow", "list"});
    EXPECT_EQ(lastLine(missing.err),
              R"(listing workflows: HTTP 404: {"message":"object does not exist [id: , rel_path: )"
              R"(.forgejo]","url":"https://forge.example/api/swagger"})"
              " (the built-in default repository; set --repo)");

    forge_.addWorkflow(kRepo, "ci.yml");
    forge_.addWorkflow(kRepo, "a-workflow-file-name-longer-than-forty.yml");
    forge_.addWorkflow(kRepo, "shared", "dir");
    // The surplus argument is ignored by `list`, whereas `run` below insists on exactly one.
    const auto list = ci({"workflow", "list", "extra"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The name column is 40 wide plus a space: "FILE" with 37 spaces and "ci.yml" with 35 both
    // make 41. The name of 42 characters is not cut; a single space follows it. The directory
    // "shared" is listed like a file.
    std::string expected = "FILE" + std::string(37, ' ').append("PATH\n");
    expected.append(80, '-')
        .append("\nci.yml")
        .append(35, ' ')
        .append(".forgejo/workflows/ci.yml\n")
        .append(
            "a-workflow-file-name-longer-than-forty.yml "
            ".forgejo/workflows/a-workflow-file-name-longer-than-forty.yml\nshared")
        .append(35, ' ')
        .append(".forgejo/workflows/shared\n");
    EXPECT_EQ(list.out, expected);

    const auto dispatched = ci({"workflow", "run", "ci.yml", "--ref", "feat/x"});
    ASSERT_EQ(dispatched.exitCode, 0) << dispatched.err;
    EXPECT_EQ(dispatched.out, "Dispatched ci.yml on ref \"feat/x\"\n");
    const auto post = forge_.server().requests().back();
    EXPECT_EQ(post.path, "/api/v1/repos/dorvel/orvak/actions/workflows/ci.yml/dispatches");
    EXPECT_EQ(post.body, R"({"ref":"feat/x"})");
    // Counted before the failing dispatch below, so the number covers the successful one alone.
    ASSERT_EQ(forge_.dispatches().size(), 1u);

    expectFailure(ci({"workflow", "run", "nope.yml"}),
                  R"(dispatching workflow: HTTP 404: {"message":"workflow not found",)"
                  R"("url":"https://forge.example/api/swagger"})"
                  " (the built-in default repository; set --repo)");
    expectFailure(ci({"workflow", "run"}), "accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace orvak
