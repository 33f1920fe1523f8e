// `issue view`: prints an issue with its body and, on request, its comments.

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "forge/forgejo_client.h"
#include "forgejo/authors.h"
#include "forgejo/commands.h"
#include "forgejo/forge_site.h"
#include "forgejo/input.h"
#include "forgejo/issues.h"
#include "forgejo/output.h"
#include "forgejo/records_json.h"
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
    "  orvak issue view 112 --comments\n"
    "  orvak issue view 112 --comments --collaborators-only\n"
    "  orvak issue view 112 --comments --json\n"
    "\n"
    "With comments, each author is checked once with the forge: a comment or issue by\n"
    "someone who is not a collaborator of the repository is marked \"(not a collaborator)\";\n"
    "--collaborators-only leaves such comments out and says how many were hidden.";

Result<void> runIssueView(cli::Command& command, const std::vector<std::string>& args) {
    auto target = issueTarget(args, command.flagString("repo"));
    if (!target) return fail(target.error());
    const auto number = parsePositive(target->issue);
    if (!number) return fail("issue must be a positive integer, got {}", quote(target->issue));

    const bool collaboratorsOnly = command.flagBool("collaborators-only");
    const bool asJson = command.flagBool("json");
    if (asJson && collaboratorsOnly)
        return fail("--json and --collaborators-only exclude each other");
    auto site = forgeSite(command);
    if (!site) return fail(site.error());
    auto token = shell::resolveToken(site->host);
    if (!token) return fail(token.error());
    auto issue = getIssue(site->baseUrl, target->repo, *number, *token);
    if (!issue) return fail(issue.error());

    if (asJson) {
        if (!command.flagBool("comments")) {
            command.out() << issueJson(*issue, nullptr);
            return ok();
        }
        auto comments = getIssueComments(site->baseUrl, target->repo, *number, *token);
        if (!comments) return fail(comments.error().wrap("fetching comments: {}"));
        command.out() << issueJson(*issue, &*comments);
        return ok();
    }
    if (!command.flagBool("comments") && !collaboratorsOnly) {
        printIssue(command.out(), *issue);
        return ok();
    }
    auto repo = forge::splitRepo(target->repo);
    if (!repo) return fail(repo.error());
    const auto forgejo = forge::ForgejoClient(site->baseUrl, *token);
    CollaboratorAnswers answers(forgejo, *repo, command.err());
    AuthorMarks marks{.collaboratorsOnly = collaboratorsOnly};
    const auto note = [&](const std::string& login) {
        if (!answers.isCollaborator(login)) marks.nonCollaborators.insert(login);
    };
    note(issue->userLogin);
    printIssue(command.out(), *issue, marks);

    auto comments = getIssueComments(site->baseUrl, target->repo, *number, *token);
    if (!comments) return fail(comments.error().wrap("fetching comments: {}"));
    for (const auto& comment : *comments) note(comment.userLogin);
    printComments(command.out(), *comments, marks);
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> issueCommands() {
    return {
        cli::group("", "issue", "Manage Forgejo issues"),
        cli::command("issue", "view [repo] <issue>", "View a Forgejo issue with its full body")
            .describedAs(kIssueViewLong)
            .accepting(cli::rangeArgs(1, 2))
            .withFlags(forgeFlags())
            .withFlags({
                cli::stringFlag("repo", "",
                                "repo in owner/name form (default: inferred from git remote)"),
                cli::boolFlag("comments", false, "also print comments"),
                cli::boolFlag("collaborators-only", false,
                              "print only comments by collaborators, and how many others were "
                              "hidden (implies --comments)"),
                cli::boolFlag("json", false,
                              "print the issue (and with --comments its comments) as one JSON "
                              "object: number, title, state, author, created_at, url, body, "
                              "comments"),
            })
            .running(withForgeHints(runIssueView)),
    };
}

}  // namespace orvak::forgejo
