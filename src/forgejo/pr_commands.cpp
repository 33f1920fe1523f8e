// The `pr` group: create, list, view and merge pull requests under the slot's own identity.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/command.h"
#include "forge/forgejo_client.h"
#include "forgejo/authors.h"
#include "forgejo/commands.h"
#include "forgejo/forge_site.h"
#include "forgejo/git_remote.h"
#include "forgejo/input.h"
#include "forgejo/output.h"
#include "forgejo/records.h"
#include "forgejo/records_json.h"
#include "forgejo/repo_args.h"
#include "net/rest_client.h"
#include "shell/defaults.h"
#include "shell/tokens.h"
#include "sys/files.h"

namespace orvak::forgejo {
namespace {

constexpr const char* kCreateLong =
    "Create a pull request on Forgejo.\n"
    "\n"
    "Token is auto-discovered from the current slot's credentials.json, then FORGEJO_TOKEN,\n"
    "then the tea config \u2014 so per-slot identities work without extra flags.\n"
    "\n"
    "Examples:\n"
    "  orvak pr create --title \"feat: my change\" --body \"See description.\" --head "
    "feat/my-branch\n"
    "  orvak pr create --title \"feat: my change\" --head feat/my-branch --stdin < body.md";

constexpr const char* kViewLong =
    "View a pull request, with its comments on request.\n"
    "\n"
    "With comments, each author is checked once with the forge: a pull request or comment by\n"
    "someone who is not a collaborator of the repository is marked \"(not a collaborator)\";\n"
    "--collaborators-only leaves such comments out and says how many were hidden.\n"
    "\n"
    "Examples:\n"
    "  orvak pr view 17 --comments\n"
    "  orvak pr view 17 --comments --collaborators-only";

// The repository and the Forgejo client every subcommand works with.
struct PrContext {
    forge::RepoName repo;
    forge::ForgejoClient forgejo;
};

Result<PrContext> prContext(const cli::Command& command) {
    auto repo = repoOrRemote(command.flagString("repo"));
    if (!repo) return fail(repo.error());
    auto name = forge::splitRepo(*repo);
    if (!name) return fail(name.error());
    auto site = forgeSite(command);
    if (!site) return fail(site.error());
    auto token = shell::resolveForgejoToken(site->host);
    if (!token) return fail(token.error());
    return PrContext{std::move(*name), forge::ForgejoClient(site->baseUrl, std::move(*token))};
}

Result<std::int64_t> prNumber(const std::string& argument) {
    const auto number = parsePositive(argument);
    if (!number) return fail("PR number must be a positive integer, got {}", quote(argument));
    return *number;
}

// The body by precedence: standard input, then --body-file, then --body.
Result<std::string> createBody(const cli::Command& command) {
    if (command.flagBool("stdin")) {
        auto input = sys::readStandardInput();
        if (!input) return fail(input.error().wrap("reading stdin: {}"));
        return input;
    }
    if (const std::string file = command.flagString("body-file"); !file.empty()) {
        auto content = sys::readFile(file);
        if (!content) return fail("reading {}: {}", file, content.error().message());
        return content;
    }
    return command.flagString("body");
}

Result<void> runCreate(cli::Command& command) {
    auto context = prContext(command);
    if (!context) return fail(context.error());
    std::string head = command.flagString("head");
    if (head.empty()) {
        auto branch = currentBranch();
        if (!branch) {
            return fail(
                branch.error().wrap("--head not set and could not determine current branch: {}"));
        }
        head = std::move(*branch);
    }
    auto body = createBody(command);
    if (!body) return fail(body.error());

    const nlohmann::json request = {{"base", command.flagString("base")},
                                    {"body", *body},
                                    {"head", head},
                                    {"title", command.flagString("title")}};
    auto response = context->forgejo.createPullRequest(context->repo, json::write(request));
    if (!response) return fail(response.error());
    auto pr = decodePullRequest(*response);
    if (!pr) return fail(net::undecodable(pr.error()));
    // A 2xx answer without a number is not a pull request made: saying "#0" would report a
    // failure as success.
    if (pr->number <= 0) {
        return fail("create PR: the forge's answer holds no pull request number: {}",
                    serverBodyForMessage(*response));
    }
    command.out() << "#" << pr->number << " " << pr->title << "\n" << pr->htmlUrl << "\n";
    return ok();
}

Result<void> runPrList(cli::Command& command) {
    auto context = prContext(command);
    if (!context) return fail(context.error());
    auto body = context->forgejo.listPullRequests(context->repo, command.flagString("state"), 20);
    if (!body) return fail(body.error());
    auto prs = decodePullRequests(*body);
    if (!prs) return fail(net::undecodable(prs.error()));
    if (command.flagBool("json")) {
        command.out() << pullRequestsJson(*prs);
        return ok();
    }
    printPullRequestList(command.out(), *prs);
    return ok();
}

Result<void> runView(cli::Command& command, const std::string& argument) {
    auto number = prNumber(argument);
    if (!number) return fail(number.error());
    auto context = prContext(command);
    if (!context) return fail(context.error());
    auto body = context->forgejo.getPullRequest(context->repo, *number);
    if (!body) return fail(body.error());
    auto pr = decodePullRequest(*body);
    if (!pr) return fail(net::undecodable(pr.error()));

    const bool collaboratorsOnly = command.flagBool("collaborators-only");
    if (!command.flagBool("comments") && !collaboratorsOnly) {
        printPullRequest(command.out(), *pr);
        return ok();
    }
    CollaboratorAnswers answers(context->forgejo, context->repo, command.err());
    AuthorMarks marks{.collaboratorsOnly = collaboratorsOnly};
    const auto note = [&](const std::string& login) {
        if (!answers.isCollaborator(login)) marks.nonCollaborators.insert(login);
    };
    note(pr->userLogin);
    printPullRequest(command.out(), *pr, marks);

    auto list = context->forgejo.listIssueComments(context->repo, *number, 50);
    if (!list) return fail(list.error().wrap("fetching comments: {}"));
    auto comments = decodeComments(*list);
    if (!comments) return fail(net::undecodable(comments.error(), "parsing comments"));
    for (const auto& comment : *comments) note(comment.userLogin);
    printComments(command.out(), *comments, marks);
    return ok();
}

Result<void> runMerge(cli::Command& command, const std::string& argument) {
    auto number = prNumber(argument);
    if (!number) return fail(number.error());
    auto context = prContext(command);
    if (!context) return fail(context.error());
    const nlohmann::json request = {{"Do", command.flagString("style")}};
    auto merged = context->forgejo.mergePullRequest(context->repo, *number, json::write(request));
    if (!merged) return fail(merged.error());
    command.out() << "PR #" << *number << " merged.\n";
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> prCommands() {
    return {
        cli::group("", "pr", "Manage Forgejo pull requests (per-slot identity aware)")
            .withFlags({
                std::move(forgeFlags().at(0)).inheritedBySubcommands(),
                std::move(forgeFlags().at(1)).inheritedBySubcommands(),
                cli::stringFlag("repo", "",
                                "repo in owner/name form (default: inferred from git remote)")
                    .inheritedBySubcommands(),
            }),
        cli::command("pr", "create", "Create a pull request")
            .describedAs(kCreateLong)
            .withFlags({
                cli::stringFlag("title", "", "PR title (required)").markRequired(),
                cli::stringFlag("body", "", "PR body text"),
                cli::stringFlag("body-file", "", "read PR body from file"),
                cli::boolFlag("stdin", false, "read PR body from stdin"),
                cli::stringFlag("base", "main", "base branch"),
                cli::stringFlag("head", "", "head branch (default: current branch)"),
            })
            .running(withForgeHints(&runCreate)),
        cli::command("pr", "list", "List pull requests")
            .alsoCalled("ls")
            .withFlags({cli::stringFlag("state", "open", "filter by state: open, closed, all"),
                        cli::boolFlag("json", false,
                                      "print the pull requests as one JSON array of objects: "
                                      "number, title, state, author, head, base, created_at, "
                                      "url")})
            .running(withForgeHints(&runPrList)),
        cli::command("pr", "view <number>", "View a pull request")
            .describedAs(kViewLong)
            .accepting(cli::exactArgs(1))
            .withFlags({cli::boolFlag("comments", false, "also print comments"),
                        cli::boolFlag("collaborators-only", false,
                                      "print only comments by collaborators, and how many others "
                                      "were hidden (implies --comments)")})
            .running(withForgeHints([](cli::Command& self, const std::vector<std::string>& args) {
                return runView(self, args.at(0));
            })),
        cli::command("pr", "merge <number>", "Merge a pull request")
            .accepting(cli::exactArgs(1))
            .withFlags({cli::stringFlag("style", "squash", "merge style: merge, squash, rebase")})
            .running(withForgeHints([](cli::Command& self, const std::vector<std::string>& args) {
                return runMerge(self, args.at(0));
            })),
    };
}

}  // namespace orvak::forgejo
