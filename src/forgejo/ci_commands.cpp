// `ci logs`: runs of a pull request or branch, the tasks of a run, and task logs.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/colour_choice.h"
#include "base/terminal_text.h"
#include "cli/command.h"
#include "forgejo/ci_client.h"
#include "forgejo/ci_output.h"
#include "forgejo/commands.h"
#include "forgejo/forge_site.h"
#include "forgejo/task_logs.h"
#include "shell/defaults.h"
#include "shell/names.h"
#include "shell/tokens.h"

namespace orvak::forgejo {
namespace {

// The examples repeat flag names declared in ciCommands, so renaming a flag there means changing
// this text too.
constexpr const char* kLogsLong =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
    "kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  orvak ci logs --pr 42              # list runs for a PR\n"
    "  orvak ci logs --branch feat/foo    # list push-event runs for a branch\n"
    "  orvak ci logs --run 862            # list tasks for run 862\n"
    "  orvak ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
    "  orvak ci logs --task 1326 --logs   # print logs for a specific task";

// The Kubernetes names of the log store, checked before they can reach kubectl.
Result<void> checkLogStoreNames(const cli::Command& command) {
    // Kubernetes namespaces and containers are named by DNS labels, while a deployment's name may
    // also contain dots, hence the two checks. Both functions need the same signature, or the
    // list's element type cannot be deduced.
    for (const auto& [flag, check] : {
             std::pair{"namespace", &shell::checkKubernetesLabel},
             std::pair{"deployment", &shell::checkKubernetesName},
             std::pair{"container", &shell::checkKubernetesLabel},
         }) {
        // The flag name serves both to look up the value and to name it for the check; the first
        // bad value ends the loop.
        if (auto checked = check(flag, command.flagString(flag)); !checked) {
            return fail(checked.error());
        }
    }
    return ok();
}

// Prints a task's log as it streams in: as stored with --raw, else with its SGR colours kept (on a
// terminal without NO_COLOR; removed otherwise) and every other control sequence made harmless
// (the command's own output filter would show the colours' escape characters, so the log goes to
// the unfiltered stream through its own filter).
Result<void> printTaskLog(const cli::Command& command, const LogStore& store,
                          const std::string& repo, std::int64_t taskId) {
    const bool raw = command.flagBool("raw");
    std::ostream& out = command.rawOut();
    // One filter serves the whole log, because a control sequence may be split between two pieces
    // and cannot be judged from one piece alone.
    TerminalFilter filter(colourWantedFor(out) ? Escapes::Coloured : Escapes::Removed);
    out.flush();
    auto write = [&out](std::string_view text) -> Result<void> {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // A failed stream stays failed, so once this error is returned, later writes fail too;
        // returning it tells streamTaskLog that the piece was not written.
        if (!out) return fail("writing the log: standard output is closed or full");
        return ok();
    };
    auto streamed = streamTaskLog(store, repo, taskId, [&](std::string_view piece) {
        return raw ? write(piece) : write(filter.feed(piece));
    });
    if (!raw) {
        // The filter's remaining text is written even when streaming failed, so the end of what
        // arrived is not lost. If both steps fail, the streaming error is returned, since it came
        // first.
        if (auto finished = write(filter.finish()); !finished && streamed) return finished;
    }
    // Flushed on failure too, so the part of the log already received is pushed out before the
    // caller reports the error.
    out.flush();
    return streamed;
}

LogStore logStore(const cli::Command& command) {
    // The values are matched by position, so their order must follow the one LogStore takes them
    // in.
    return LogStore{command.flagString("namespace"), command.flagString("deployment"),
                    command.flagString("container"), command.flagString("log-prefix")};
}

Result<void> printRunTasks(cli::Command& command, const ForgejoClient& client,
                           std::int64_t runNumber) {
    auto tasks = client.tasksForRun(runNumber);
    if (!tasks) return fail(tasks.error().wrap("fetching tasks: {}"));
    // A run without tasks is reported as a message and counts as success, not as an error.
    if (tasks->empty()) {
        command.out() << "no tasks found for run " << runNumber << "\n";
        return ok();
    }
    if (command.flagBool("logs")) {
        const LogStore store = logStore(command);
        const std::string repo = command.flagString("repo");
        for (const auto& task : *tasks) {
            command.out() << fmt::format("=== Task {}: {} [{}] ===\n", task.id, task.name,
                                         task.status);
            if (auto printed = printTaskLog(command, store, repo, task.id); !printed) {
                // Pushes the task's heading out first, so that the error on the other stream
                // appears beneath it.
                command.out().flush();
                command.err() << "  error fetching logs: " << printed.error().message() << "\n";
                // One unreadable log does not hide the others: the loop goes on, and the command
                // still succeeds even if a log, or every log, could not be fetched.
                continue;
            }
            command.out() << "\n";
        }
        return ok();
    }
    // The heading is an extra. If the run cannot be looked up, its error is dropped and the task
    // table is printed without it.
    if (auto run = client.runByIndex(runNumber)) {
        command.out() << fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, run->status,
                                     run->prettyRef, run->title);
    }
    printTaskList(command.out(), *tasks);
    command.out() << "\nUse --run " << runNumber
                  << " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";
    return ok();
}

Result<void> printRunList(cli::Command& command, const ForgejoClient& client, int pr,
                          const std::string& branch) {
    Result<std::vector<WorkflowRun>> runs;
    if (pr > 0) {
        // Printed before the query, so the branch in use is visible even when fetching the runs
        // then fails.
        command.out() << "PR #" << pr << " \u2192 branch: " << branch << "\n\n";
        runs = client.runsForPr(pr, branch);
    } else {
        // "main" stands in only when no pull request is given; a pull request's branch is passed
        // on as it is, even if empty.
        runs = client.runsForBranch(branch.empty() ? "main" : branch);
    }
    if (!runs) return fail(runs.error().wrap("fetching runs: {}"));
    if (runs->empty()) {
        command.out() << "no runs found\n";
        return ok();
    }
    printRuns(command.out(), *runs);
    command.out() << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
    return ok();
}

Result<void> runLogs(cli::Command& command) {
    // The names are checked before the site, token or any request is dealt with, so a mistyped one
    // fails at once.
    if (auto checked = checkLogStoreNames(command); !checked) return fail(checked.error());
    auto site = forgeSite(command);
    if (!site) return fail(site.error());
    auto token = shell::resolveToken(site->host);
    if (!token) return fail(token.error());
    const std::string repo = command.flagString("repo");
    const ForgejoClient client(site->baseUrl, repo, std::move(*token));

    const std::int64_t task = command.flagInt64("task");
    const std::int64_t run = command.flagInt64("run");
    const bool logs = command.flagBool("logs");
    const int pr = command.flagInt("pr");
    std::string branch = command.flagString("branch");

    // A task with --logs takes precedence over --run, --pr and --branch and needs no API query,
    // since the log comes straight from the store. Without --logs, --task selects nothing, and the
    // flags below decide.
    if (task != 0 && logs) {
        return printTaskLog(command, logStore(command), repo, task);
    }
    // An explicit --branch wins over the pull request's head branch and saves this request;
    // runsForPr still adds the runs marked with the pull request's number.
    if (pr > 0 && branch.empty()) {
        auto head = client.prBranch(pr);
        if (!head) return fail(head.error().wrap("fetching PR: {}"));
        branch = std::move(*head);
    }
    // A run number beats the list: with --pr 42 --run 862 the tasks of run 862 are printed, not
    // the runs of the pull request.
    if (run != 0) return printRunTasks(command, client, run);
    return printRunList(command, client, pr, branch);
}

}  // namespace

// Flag names and kinds must match how the handlers read them: --run and --task are 64-bit and read
// with flagInt64, --pr with flagInt. The defaults 0 and "" mean "not given", so --run 0 behaves as
// if the flag were left out.
std::vector<cli::CommandSpec> ciCommands() {
    return {
        cli::group("", "ci", "Interact with Forgejo Actions CI"),
        cli::command("ci", "logs", "View Forgejo Actions run/task logs")
            .describedAs(kLogsLong)
            .withFlags(forgeFlags())
            .withFlags({
                cli::stringFlag("repo", kDefaultRepo, "repo in owner/name form"),
                cli::stringFlag("namespace", "dev", "Kubernetes namespace of the Forgejo pod"),
                cli::stringFlag("deployment", "forgejo", "Deployment name for kubectl exec"),
                cli::stringFlag("container", "forgejo", "Container name inside the pod"),
                cli::stringFlag("log-prefix", "/data/gitea/actions_log",
                                "path prefix in pod where action logs are stored"),
                cli::intFlag("pr", 0, "PR number"),
                cli::stringFlag("branch", "", "branch name (push-event runs only)"),
                cli::int64Flag("run", 0, "run index (user-visible number)"),
                cli::int64Flag("task", 0, "task (job) ID"),
                cli::boolFlag("logs", false, "fetch and print logs for selected task(s)"),
                cli::boolFlag("raw", false,
                              "print logs as stored, control sequences included (default: only "
                              "colours are kept, on a terminal without NO_COLOR)"),
            })
            .running(withForgeHints(&runLogs)),
    };
}

}  // namespace orvak::forgejo
