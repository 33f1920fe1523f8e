// Table layouts, cuts and dates of the forge commands' output.

#include <sstream>

#include <gtest/gtest.h>

#include "forgejo/ci_output.h"
#include "forgejo/input.h"
#include "forgejo/layout.h"
#include "forgejo/output.h"
#include "forgejo/task_logs.h"

namespace orvak::forgejo {
namespace {

// The parts joined (spares GCC 12 a false -Warray-bounds on chained string additions).
std::string cat(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const auto& part : parts) joined += part;
    return joined;
}

Time at(const char* text) {
    auto t = parseRfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(Time{});
}

TEST(Layout, CutsByBytes) {
    EXPECT_EQ(cutBytes(std::string(39, 'a'), 40, 36, "..."), std::string(39, 'a'));
    EXPECT_EQ(cutBytes(std::string(40, 'a'), 40, 36, "..."), cat({std::string(36, 'a'), "..."}));
}

TEST(Layout, DatesKeepTheirOwnOffset) {
    const Time late = at("2025-01-31T23:30:00-05:00");
    EXPECT_EQ(formatDate(late), "2025-01-31");
    EXPECT_EQ(formatDateTime(late), "2025-01-31 23:30");
    EXPECT_EQ(formatDate(Time{}), "0001-01-01");
}

TEST(Layout, PositiveNumbers) {
    EXPECT_EQ(parsePositive("7"), 7);
    EXPECT_EQ(parsePositive("+7"), 7);
    EXPECT_EQ(parsePositive("007"), 7);
    for (const char* bad : {"0", "-3", "12a", "", "+", "0x10", " 5", "99999999999999999999"}) {
        EXPECT_FALSE(parsePositive(bad)) << bad;
    }
}

TEST(Output, PullRequestTableCutsMultiByteTitles) {
    std::vector<PullRequest> prs(3);
    prs[0].number = 7;
    prs[0].state = "open";
    prs[0].title = std::string(39, 't');
    prs[0].htmlUrl = "https://f/7";
    // 35 ASCII bytes then "é" (2 bytes) and more: the cut at 36 bytes splits the "é".
    prs[1].number = 123456;
    prs[1].state = "closed";
    prs[1].title = cat({std::string(35, 'x'), "\u00e9\u00e9\u00e9"});
    prs[1].htmlUrl = "https://f/123456";
    prs[2].number = 9;
    prs[2].state = "open";
    prs[2].title = "\u00fcber";
    prs[2].htmlUrl = "https://f/9";
    std::ostringstream out;
    printPullRequestList(out, prs);
    const std::string expected = cat(
        {"INDEX  STATE      TITLE                                    URL\n", std::string(90, '-'),
         "\n7      open       ", std::string(39, 't'), "  https://f/7\n123456 closed     ",
         std::string(35, 'x'), "\xc3...  https://f/123456\n9      open       \u00fcber",
         std::string(36, ' '), " https://f/9\n"});
    EXPECT_EQ(out.str(), expected);

    std::ostringstream empty;
    printPullRequestList(empty, {});
    EXPECT_EQ(empty.str(), "No pull requests found.\n");
}

TEST(Output, IssueAndComments) {
    IssueResponse issue;
    issue.number = 112;
    issue.title = "Fix the flaky test";
    issue.state = "open";
    issue.userLogin = "dorvel";
    issue.createdAt = at("2025-01-31T22:00:00-08:00");
    issue.htmlUrl = "https://f/112";
    std::ostringstream out;
    printIssue(out, issue);
    IssueComment comment;
    comment.userLogin = "claude-kiv-1";
    comment.createdAt = at("2025-02-01T09:15:59+01:00");
    comment.body = "Fixed.";
    printComments(out, {comment});
    EXPECT_EQ(out.str(),
              "# #112 Fix the flaky test (open)\n\n"
              "@dorvel \u00b7 2025-01-31 \u00b7 https://f/112\n\n"
              "_(no body)_\n"
              "\n---\n**@claude-kiv-1** \u00b7 2025-02-01 09:15\n\nFixed.\n");
}

TEST(CiOutput, Durations) {
    const struct {
        const char* created;
        const char* updated;
        const char* shown;
    } cases[] = {
        {"2025-02-01T09:00:00Z", "2025-02-01T09:00:03Z", "3s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T09:01:35Z", "1m35s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T10:02:05Z", "1h02m05s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T11:00:00Z", "2h00m00s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T09:00:00.4Z", "0s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T09:00:01.5Z", "2s"},
        {"2025-02-01T09:00:00Z", "2025-02-01T09:00:00Z", "-"},
        {"2025-02-01T09:00:00Z", "2025-02-01T10:00:00+01:00", "-"},
        {"2025-02-01T09:00:05Z", "2025-02-01T09:00:00Z", "-"},
        {"2025-02-01T09:00:00Z", "2025-02-01T08:59:59.6Z", "0s"},
    };
    for (const auto& c : cases) {
        WorkflowRun run;
        run.created = at(c.created);
        run.updated = at(c.updated);
        EXPECT_EQ(duration(run), c.shown) << c.created << " " << c.updated;
    }
    WorkflowRun unfinished;
    unfinished.created = at("2025-02-01T09:00:00Z");
    EXPECT_EQ(duration(unfinished), "-");
}

TEST(CiOutput, RunTableCutsRefsAndTitles) {
    WorkflowRun run;
    run.indexInRepo = 862;
    run.status = "success";
    run.created = at("2025-02-01T09:00:00Z");
    run.updated = at("2025-02-01T09:01:35Z");
    run.prettyRef = "feat/long-name";  // exactly 14 bytes
    run.event = "push";
    run.title = std::string(41, 'T');
    WorkflowRun second = run;
    second.indexInRepo = 7;
    second.prettyRef = "feat/longer-name";
    second.title = std::string(40, 'U');
    std::ostringstream out;
    printRuns(out, {run, second});
    EXPECT_EQ(
        out.str(),
        cat({"INDEX  STATUS       DURATION  REF            EVENT      TITLE\n",
             std::string(100, '-'), "\n862    success      1m35s     feat/long-name push       ",
             std::string(39, 'T'),
             "\u2026\n7      success      1m35s     feat/longer-n\u2026 push       ",
             std::string(40, 'U'), "\n"}));
}

TEST(CiOutput, TaskAndWorkflowTables) {
    std::ostringstream tasks;
    printTaskList(tasks, {CiTask{1326, "build", 862, "", "failure", ""}});
    EXPECT_EQ(tasks.str(), cat({"TASK_ID  STATUS       NAME\n", std::string(60, '-'),
                                "\n1326     failure      build\n"}));
    std::ostringstream files;
    printWorkflows(files, {WorkflowFile{"ci.yml", ".forgejo/workflows/ci.yml"},
                           WorkflowFile{std::string(42, 'w'), "p"}});
    EXPECT_EQ(files.str(), cat({"FILE", std::string(36, ' '), " PATH\n", std::string(80, '-'),
                                "\nci.yml", std::string(34, ' '), " .forgejo/workflows/ci.yml\n",
                                std::string(42, 'w'), " p\n"}));
    std::ostringstream none;
    printWorkflows(none, {});
    EXPECT_EQ(none.str(), "no workflows found\n");
}

TEST(TaskLogs, PathLayout) {
    EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "dorvel/orvak", 1326),
              "/data/gitea/actions_log/dorvel/orvak/2e/1326.log.zst");
    EXPECT_EQ(taskLogPath("/p", "a/b", 256), "/p/a/b/00/256.log.zst");
    EXPECT_EQ(taskLogPath("/p", "a/b", 5), "/p/a/b/05/5.log.zst");
}

}  // namespace
}  // namespace orvak::forgejo
