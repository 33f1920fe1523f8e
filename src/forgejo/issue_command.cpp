// `issue view`: prints an issue with its body and, on request, its comments.

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "forgejo/commands.h"
#include "forgejo/input.h"
#include "forgejo/issues.h"
#include "forgejo/output.h"
#include "forgejo/repo_args.h"
#include "shell/defaults.h"
#include "shell/tokens.h"

namespace orvak::forgejo {
namespace {

constexpr const char* kIssueViewLong =
    "Fetch and display a Forgejo issue including its body text.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "\n"
    "Examples:\n"
    "  orvak issue view 112\n"
    "  orvak issue view dorvel/orvak 112\n"
    "  orvak issue view 112 --comments";

Result<void> runIssueView(cli::Command& command, const std::vector<std::string>& args) {
    auto target = issueTarget(args, command.flagString("repo"));
    if (!target) return fail(target.error());
    const auto number = parsePositive(target->issue);
    if (!number) return fail("issue must be a positive integer, got {}", quote(target->issue));

    const std::string host = command.flagString("host");
    auto token = shell::resolveToken(host);
    if (!token) return fail(token.error());
    auto issue = getIssue(host, target->repo, *number, *token);
    if (!issue) return fail(issue.error());
    printIssue(command.out(), *issue);

    if (command.flagBool("comments")) {
        auto comments = getIssueComments(host, target->repo, *number, *token);
        if (!comments) return fail(comments.error().wrap("fetching comments: {}"));
        printComments(command.out(), *comments);
    }
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> issueCommands() {
    return {
        cli::group("", "issue", "Manage Forgejo issues"),
        cli::command("issue", "view [repo] <issue>", "View a Forgejo issue with its full body")
            .describedAs(kIssueViewLong)
            .accepting(cli::rangeArgs(1, 2))
            .withFlags({
                cli::stringFlag("host", shell::forgejoHost(), "Forgejo hostname"),
                cli::stringFlag("repo", "",
                                "repo in owner/name form (default: inferred from git remote)"),
                cli::boolFlag("comments", false, "also print comments"),
            })
            .running(runIssueView),
    };
}

}  // namespace orvak::forgejo
