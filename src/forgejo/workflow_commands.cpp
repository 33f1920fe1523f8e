// `ci workflow list` and `ci workflow run`: the repository's Actions workflows.

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command.h"
#include "forgejo/ci_client.h"
#include "forgejo/ci_output.h"
#include "forgejo/commands.h"
#include "forgejo/forge_site.h"
#include "shell/defaults.h"
#include "shell/tokens.h"

namespace orvak::forgejo {
namespace {

// The examples use the `--ref` flag declared in ciWorkflowCommands, so a change to that flag has
// to be made here too.
constexpr const char* kRunLong =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the filename of the workflow (e.g. "
    "publish-homebrew-packages.yml).\n"
    "\n"
    "Examples:\n"
    "  orvak ci workflow run publish-homebrew-packages.yml\n"
    "  orvak ci workflow run ci.yml --ref feat/my-branch";

// Shared by both commands, since clientFor reads these flags back by name whichever command it
// serves.
std::vector<cli::FlagSpec> clientFlags() {
    auto flags = forgeFlags();
    flags.push_back(cli::stringFlag("repo", kDefaultRepo, "repo in owner/name form"));
    return flags;
}

// The site comes first because the token is looked up by the site's host. A failure of either step
// returns before a client is built. The command must have been declared with clientFlags.
Result<ForgejoClient> clientFor(const cli::Command& command) {
    auto site = forgeSite(command);
    if (!site) return fail(site.error());
    auto token = shell::resolveToken(site->host);
    if (!token) return fail(token.error());
    return ForgejoClient(site->baseUrl, command.flagString("repo"), std::move(*token));
}

Result<void> runWorkflowList(cli::Command& command) {
    auto client = clientFor(command);
    if (!client) return fail(client.error());
    auto files = client->listWorkflows();
    // Only a failure of the listing gets this prefix; errors from clientFor go up unchanged, as
    // they concern the setup and not the request.
    if (!files) return fail(files.error().wrap("listing workflows: {}"));
    printWorkflows(command.out(), *files);
    return ok();
}

Result<void> runDispatch(cli::Command& command, const std::string& workflowFile) {
    auto client = clientFor(command);
    if (!client) return fail(client.error());
    // Only the run command declares `ref`, with "main" as its default, so this function cannot
    // serve the list command.
    const std::string ref = command.flagString("ref");
    if (auto dispatched = client->dispatchWorkflow(workflowFile, ref); !dispatched) {
        return fail(dispatched.error().wrap("dispatching workflow: {}"));
    }
    // Reached only after dispatchWorkflow has reported success, so a failed dispatch leaves no
    // such line in the output.
    command.out() << "Dispatched " << workflowFile << " on ref " << quote(ref) << "\n";
    return ok();
}

}  // namespace

// Each command names its parent by the path "ci workflow", which has to match the group declared
// first. Both handlers are wrapped in withForgeHints.
std::vector<cli::CommandSpec> ciWorkflowCommands() {
    return {
        cli::group("ci", "workflow", "Manage Forgejo Actions workflows"),
        cli::command("ci workflow", "list", "List all workflows in the repo")
            .withFlags(clientFlags())
            .running(withForgeHints(&runWorkflowList)),
        cli::command("ci workflow", "run <workflow-file>", "Dispatch a workflow_dispatch event")
            .describedAs(kRunLong)
            .accepting(cli::exactArgs(1))
            .withFlags(clientFlags())
            .withFlags({cli::stringFlag("ref", "main",
                                        "git ref (branch, tag, or SHA) to run the workflow on")})
            .running(withForgeHints([](cli::Command& self, const std::vector<std::string>& args) {
                // exactArgs(1) above is what guarantees that this argument exists. The lambda only
                // adapts the argument list to the file name that runDispatch takes.
                return runDispatch(self, args.at(0));
            })),
    };
}

}  // namespace orvak::forgejo
