// `comment`: posts a comment on an issue or pull request.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "forgejo/commands.h"
#include "forgejo/forge_site.h"
#include "forgejo/input.h"
#include "forgejo/issues.h"
#include "forgejo/repo_args.h"
#include "shell/defaults.h"
#include "shell/tokens.h"
#include "sys/files.h"

namespace orvak::forgejo {
namespace {

constexpr const char* kCommentLong =
    "Post a comment on a Forgejo issue or PR.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "Body is provided via --body or --stdin (for multiline content).\n"
    "\n"
    "Examples:\n"
    "  orvak comment 123 --body \"short note\"\n"
    "  orvak comment dorvel/orvak 123 --body \"short note\"\n"
    "  cat comment.md | orvak comment 123 --stdin\n"
    "  orvak comment 123 --stdin <<'EOF'\n"
    "  Multiline body here.\n"
    "  EOF";

Result<void> runComment(cli::Command& command, const std::vector<std::string>& args) {
    auto target = issueTarget(args, command.flagString("repo"));
    if (!target) return fail(target.error());
    const auto number = parsePositive(target->issue);
    if (!number) return fail("issue must be a positive integer, got {}", quote(target->issue));

    std::string body = command.flagString("body");
    if (command.flagBool("stdin")) {
        if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
        auto input = sys::readStandardInput();
        if (!input) return fail(input.error().wrap("reading stdin: {}"));
        body = std::move(*input);
    }
    if (body.empty()) return fail("comment body is empty; use --body or --stdin");

    auto site = forgeSite(command);
    if (!site) return fail(site.error());
    auto token = shell::resolveToken(site->host);
    if (!token) return fail(token.error());
    auto id = postComment(site->baseUrl, target->repo, *number, body, *token);
    if (!id) return fail(id.error());
    command.out() << *id << "\n";
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> commentCommands() {
    return {
        cli::command("", "comment [repo] <issue>", "Post a comment on a Forgejo issue or PR")
            .describedAs(kCommentLong)
            .accepting(cli::rangeArgs(1, 2))
            .withFlags(forgeFlags())
            .withFlags({
                cli::stringFlag("repo", "",
                                "repo in owner/name form (default: inferred from git remote)"),
                cli::stringFlag("body", "", "comment body text"),
                cli::boolFlag("stdin", false, "read comment body from stdin"),
            })
            .running(withForgeHints(runComment)),
    };
}

}  // namespace orvak::forgejo
